// Stand-in engine launcher: node launch.mjs <root> <port> <project> --person-key-stdin
// Reads the person key from the first line of standard input, then runs the
// engine server of <root> on 127.0.0.1:<port>. Ends when standard input
// ends or on SIGTERM. Fault behaviours for tests come from GLIMWADE_FAKE_MODE
// (and GLIMWADE_FAKE_READY_LINE, GLIMWADE_FAKE_DELAY_MS).
import { pathToFileURL } from 'node:url';
import path from 'node:path';

const [root, portText, project, flag] = process.argv.slice(2);
if (!root || !portText || !project || flag !== '--person-key-stdin') {
  process.stderr.write('usage: launch.mjs <root> <port> <project> --person-key-stdin\n');
  process.exit(2);
}
const port = Number(portText);
const mode = process.env.GLIMWADE_FAKE_MODE || '';

if (mode === 'exit-at-once') {
  // More lines than the shell shows of the log, so the cut can be seen.
  for (let i = 1; i <= 24; i += 1) process.stderr.write(`stand-in engine: early line ${i}\n`);
  process.stderr.write('stand-in engine: asked to exit at once\n');
  process.exit(1);
}

if (process.env.GLIMWADE_FAKE_BENCH) await import('./bench.mjs');
const { startServer } = await import(pathToFileURL(path.join(root, 'server', 'main.mjs')).href);

let keyLine = null;
let buffered = '';
let server = null;
let stdinEnded = false;

function quit(code) {
  if (server) server.close();
  process.exit(code);
}

process.on('SIGTERM', () => {
  if (mode === 'ignore-sigterm') return;
  quit(0);
});

process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  if (keyLine !== null) return;
  buffered += chunk;
  const nl = buffered.indexOf('\n');
  if (nl >= 0) {
    keyLine = buffered.slice(0, nl);
    begin();
  }
});
process.stdin.on('end', () => {
  stdinEnded = true;
  if (mode === 'ignore-sigterm') return;
  quit(0);
});

function begin() {
  const delay = mode === 'slow-start' ? Number(process.env.GLIMWADE_FAKE_DELAY_MS || 1500) : 0;
  setTimeout(async () => {
    if (stdinEnded && mode !== 'ignore-sigterm') return;
    if (mode === 'never-ready') {
      setInterval(() => {}, 1 << 30);
      return;
    }
    server = await startServer({ root, port, project, personKey: keyLine, mode });
    process.stdout.write('stand-in engine listening\n');
    // GLIMWADE_FAKE_READY_LINE replaces the ready line ("{port}" stands for the port).
    const ready = (process.env.GLIMWADE_FAKE_READY_LINE || 'GLIMWADE_READY {port}').replace('{port}', String(port));
    process.stdout.write(`${ready}\n`);
  }, delay);
}
