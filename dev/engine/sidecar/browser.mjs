// Stand-in screenshot-browser script: node browser.mjs check|install <root>
// "check" prints lines and, last, a JSON object {ok, version | error};
// "install" prints progress lines, error text on standard error, and exits
// with 0 on success. Test knobs (environment):
//   GLIMWADE_FAKE_BROWSER          what the check finds:
//     ready (default) | missing | broken (no JSON line, an error on stderr)
//     | ok-no-version | ok-string ("ok" is the text "true") | error-empty
//     | json-then-lines (other lines after the JSON) | broken-last (a valid
//     JSON line, then a broken one) | stderr-flood (200 KiB on stderr first)
//   GLIMWADE_FAKE_BROWSER_CHECK_OUT,
//   GLIMWADE_FAKE_BROWSER_CHECK_ERR  exact standard output / error of the
//                                  check (either one replaces the above)
//   GLIMWADE_FAKE_BROWSER_CHECK_MS delay before the check answers (default 0)
//   GLIMWADE_FAKE_BROWSER_DIR      folder of the "installed" marker; with it,
//                                  a missing browser counts as ready once installed
//   GLIMWADE_FAKE_BROWSER_INSTALL  how the install goes:
//     ok (default) | enotfound | enospc | server-503 | reset | crash (killed
//     by SIGKILL) | slow (a download that takes minutes; ends on SIGTERM)
//     | term-ignored (traps SIGTERM, and so does a child it keeps in its
//     process group) | nonutf8 (a line that is not UTF-8, then 200 KiB more
//     lines) | stderr-flood (200 KiB on stderr first) | retry (the
//     connection drops halfway and the download starts over, then succeeds)
//   GLIMWADE_FAKE_BROWSER_INSTALL_FILE a file whose text, when it exists,
//                                  takes the place of the above at each run
//   GLIMWADE_FAKE_BROWSER_INSTALL_ERR, GLIMWADE_FAKE_BROWSER_INSTALL_EXIT
//                                  exact standard error and exit code of a
//                                  failing install (after the progress lines)
//   GLIMWADE_FAKE_BROWSER_STEPS    progress lines of a download (default 6)
// Its lines follow what the setup page reads: each try begins with
// "Downloading Chromium <version>", then "<n>% of <size>" lines follow.
//   GLIMWADE_FAKE_BROWSER_STEP_MS  delay between progress lines (default 30)
//   GLIMWADE_FAKE_BROWSER_LOG      a file that gets "<mode> <pid>" for every
//                                  run (and "install-child <pid>" for the
//                                  child of term-ignored)
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';

const [mode, root] = process.argv.slice(2);
const env = process.env;
const state = env.GLIMWADE_FAKE_BROWSER || 'ready';
const markerDir = env.GLIMWADE_FAKE_BROWSER_DIR || '';
const marker = markerDir ? path.join(markerDir, 'fake-browser-installed') : '';
const version = '131.0.6778.33';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

if (!root || (mode !== 'check' && mode !== 'install')) {
  process.stderr.write('usage: browser.mjs check|install <root>\n');
  process.exit(2);
}

function log(line) {
  if (env.GLIMWADE_FAKE_BROWSER_LOG) fs.appendFileSync(env.GLIMWADE_FAKE_BROWSER_LOG, line + '\n');
}
log(`${mode} ${process.pid}`);

// Writes everything, then exits (process.exit could drop what a pipe has
// not taken yet).
async function write(stream, data) {
  if (!data) return;
  if (!stream.write(data)) await new Promise((r) => stream.once('drain', r));
}
let keptChild = null;  // the child of term-ignored, which must not outlive the script
async function finish(code) {
  if (keptChild) keptChild.kill('SIGKILL');
  await new Promise((r) => process.stdout.write('', r));
  await new Promise((r) => process.stderr.write('', r));
  process.exit(code);
}
const flood = () => 'x'.repeat(1023) + '\n';

function installed() {
  return marker !== '' && fs.existsSync(marker);
}

if (mode === 'check') {
  await sleep(Number(env.GLIMWADE_FAKE_BROWSER_CHECK_MS || 0));
  if (env.GLIMWADE_FAKE_BROWSER_CHECK_OUT !== undefined || env.GLIMWADE_FAKE_BROWSER_CHECK_ERR !== undefined) {
    await write(process.stderr, env.GLIMWADE_FAKE_BROWSER_CHECK_ERR || '');
    await write(process.stdout, env.GLIMWADE_FAKE_BROWSER_CHECK_OUT || '');
    await finish(0);
  }
  if (state === 'stderr-flood') {
    for (let i = 0; i < 200; i += 1) await write(process.stderr, flood());
  }
  await write(process.stdout, 'looking for Chromium\n');
  const ready = state === 'ready' || state === 'stderr-flood' || installed();
  const answers = {
    'ok-no-version': '{"ok":true}',
    'ok-string': '{"ok":"true","version":"1.0"}',
    'error-empty': '{"ok":false,"error":""}',
  };
  if (state === 'broken') {
    await write(process.stderr, '  Error: cannot load the browser module\n');
    await finish(1);
  } else if (answers[state] && !installed()) {
    await write(process.stdout, answers[state] + '\n');
  } else if (state === 'broken-last') {
    await write(process.stdout, JSON.stringify({ ok: true, version }) + '\n{"ok": tru\n');
    await write(process.stderr, 'the answer was cut short\n');
  } else {
    const answer = ready ? { ok: true, version } : { ok: false, error: 'Chromium is not installed' };
    await write(process.stdout, JSON.stringify(answer) + '\n');
    if (state === 'json-then-lines') await write(process.stdout, 'done looking\r\n  \n');
  }
  await finish(0);
}

// The outcome file, when it exists, wins: tests change it between runs.
let outcome = env.GLIMWADE_FAKE_BROWSER_INSTALL || 'ok';
const outcomeFile = env.GLIMWADE_FAKE_BROWSER_INSTALL_FILE || '';
if (outcomeFile && fs.existsSync(outcomeFile)) outcome = fs.readFileSync(outcomeFile, 'utf8').trim() || outcome;
const rawError = env.GLIMWADE_FAKE_BROWSER_INSTALL_ERR;
const steps = outcome === 'slow' ? 100000 : Number(env.GLIMWADE_FAKE_BROWSER_STEPS || 6);
const step = Number(env.GLIMWADE_FAKE_BROWSER_STEP_MS || 30);

if (outcome === 'term-ignored') {
  process.on('SIGTERM', () => log(`install ${process.pid} ignored SIGTERM`));
  keptChild = spawn(process.execPath, ['-e', "process.on('SIGTERM',()=>{});setInterval(()=>{},1000)"], {
    stdio: 'ignore',
  });
  log(`install-child ${keptChild.pid}`);
} else {
  process.on('SIGTERM', () => process.exit(143));
}

if (outcome === 'stderr-flood') {
  for (let i = 0; i < 200; i += 1) await write(process.stderr, flood());
}

const failing = rawError !== undefined || !['ok', 'slow', 'nonutf8', 'stderr-flood', 'term-ignored', 'retry'].includes(outcome);
const size = '150.5 MiB';
for (let attempt = outcome === 'retry' ? 0 : 1; attempt < 2; attempt += 1) {
  await write(process.stdout, `Downloading Chromium ${version}\n`);
  for (let i = 0; i < steps; i += 1) {
    const pct = Math.round((i * 100) / Math.max(1, steps - 1));
    await write(process.stdout, `${pct}% of ${size}\n`);
    if (outcome === 'nonutf8' && i === 0) {
      await write(process.stdout, Buffer.from([0x62, 0x61, 0x64, 0x20, 0xff, 0xfe, 0x21, 0x0d, 0x0a]));
      for (let k = 0; k < 2000; k += 1) await write(process.stdout, `filler line ${k} ${'.'.repeat(90)}\n`);
    }
    await sleep(step);
    if (failing && i >= 2) break;
    // The dropped try of retry ends halfway.
    if (attempt === 0 && pct >= 50) break;
  }
}

const failures = {
  enotfound: ['Error: Download failure, code=1', 'Error: getaddrinfo ENOTFOUND storage.example.invalid'],
  enospc: ['Error: ENOSPC: no space left on device, write'],
  'server-503': ['Error: Download failure, server returned code 503'],
  reset: ['Error: read ECONNRESET', '    at TLSWrap.onStreamRead (node:internal/stream_base_commons:217:20)'],
};
if (outcome === 'crash') process.kill(process.pid, 'SIGKILL');
if (rawError !== undefined) {
  await write(process.stderr, rawError);
  await finish(Number(env.GLIMWADE_FAKE_BROWSER_INSTALL_EXIT || 1));
}
if (failures[outcome]) {
  await write(process.stderr, failures[outcome].join('\n') + '\n');
  await finish(1);
}
if (marker) {
  fs.mkdirSync(markerDir, { recursive: true });
  fs.writeFileSync(marker, version + '\n');
}
await write(process.stdout, `Chromium ${version} downloaded\n`);
await finish(0);
