// Loaded into the stand-in engine's node before its launcher
// (node --import this launch.mjs <root> <port> ...) by the tests' node
// wrapper (engine_wrapper.h), to show faults the stand-in has no mode for.
// Each behaviour is switched on by an environment variable:
//   GLIMWADE_TEST_TAKE_PORT=<dir>:<n>  the first n starts (counted in <dir>)
//       have a process in a session of its own listen on the engine's port
//       before the engine binds it (its pid goes to <dir>/thief-<start>)
//   GLIMWADE_TEST_UNTERMINATED=<bytes> that many bytes of a progress bar
//       drawn with carriage returns, no line feed, before the ready line
//   GLIMWADE_TEST_FLOOD=<bytes>        once listening, that many bytes to each
//       of standard output and standard error, then "FLOOD-END" on stdout
//   GLIMWADE_TEST_ORPHAN=<file>        starts `setsid sleep 1000` and writes
//       its pid to <file>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const port = Number(process.argv[3]);
// Other runs of the same node (the screenshot browser's browser.mjs) are
// left alone.
const engine = (process.argv[1] || '').endsWith('launch.mjs');
const env = (name) => (engine ? process.env[name] : undefined);

function writeAll(stream, total, piece) {
  return new Promise((resolve) => {
    let left = total;
    const step = () => {
      while (left > 0) {
        const chunk = piece.length <= left ? piece : piece.slice(0, left);
        left -= chunk.length;
        if (!stream.write(chunk)) {
          stream.once('drain', step);
          return;
        }
      }
      resolve();
    };
    step();
  });
}

const take = env('GLIMWADE_TEST_TAKE_PORT');
if (take) {
  const sep = take.lastIndexOf(':');
  const dir = take.slice(0, sep);
  const n = Number(take.slice(sep + 1));
  const countFile = path.join(dir, 'starts');
  let count = 0;
  try { count = Number(fs.readFileSync(countFile, 'utf8')) || 0; } catch {}
  count += 1;
  fs.writeFileSync(countFile, String(count));
  if (count <= n) {
    const thief = spawn(process.execPath, ['-e',
      "require('net').createServer(() => {}).listen(Number(process.argv[1]), '127.0.0.1', () => console.log('listening'))",
      String(port)], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
    fs.writeFileSync(path.join(dir, `thief-${count}`), String(thief.pid));
    await new Promise((resolve) => thief.stdout.once('data', resolve));
    thief.stdout.destroy();
    thief.unref();
  }
}

const unterminated = Number(env('GLIMWADE_TEST_UNTERMINATED') || 0);
if (unterminated > 0) {
  await writeAll(process.stdout, unterminated, '\rdownloading [##########          ] 50%');
}

const orphanFile = env('GLIMWADE_TEST_ORPHAN');
if (orphanFile) {
  // Not detached: setsid(1) in our group calls setsid() itself, without a
  // fork, so the pid is the sleep's.
  const orphan = spawn('setsid', ['sleep', '1000'], { stdio: 'ignore' });
  fs.writeFileSync(orphanFile, String(orphan.pid));
  orphan.unref();
}

const flood = Number(env('GLIMWADE_TEST_FLOOD') || 0);
if (flood > 0) {
  const line = 'chatty engine output '.repeat(20) + '\n';
  // After the ready line: the stand-in prints it once it listens.
  const started = Date.now();
  const wait = () => new Promise((r) => setTimeout(r, 20));
  (async () => {
    for (;;) {
      const up = await new Promise((resolve) => {
        const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
        s.on('error', () => resolve(false));
      });
      if (up || Date.now() - started > 60000) break;
      await wait();
    }
    await Promise.all([writeAll(process.stdout, flood, line), writeAll(process.stderr, flood, line)]);
    process.stdout.write('FLOOD-END\n');
  })();
}
