// Stand-in screenshot-browser script: node browser.mjs check|install <root>
// Test knobs (environment):
//   GLIMWADE_FAKE_BROWSER          ready (default) | missing | broken
//   GLIMWADE_FAKE_BROWSER_DIR      folder of the "installed" marker; with it,
//                                  a "missing" browser counts as ready once installed
//   GLIMWADE_FAKE_BROWSER_INSTALL  ok (default) | enotfound | enospc | server-503 | reset | crash
//   GLIMWADE_FAKE_BROWSER_STEP_MS  delay between progress lines (default 30)
import fs from 'node:fs';
import path from 'node:path';

const [mode, root] = process.argv.slice(2);
const state = process.env.GLIMWADE_FAKE_BROWSER || 'ready';
const markerDir = process.env.GLIMWADE_FAKE_BROWSER_DIR || '';
const marker = markerDir ? path.join(markerDir, 'fake-browser-installed') : '';
const version = '131.0.6778.33';

if (!root || (mode !== 'check' && mode !== 'install')) {
  process.stderr.write('usage: browser.mjs check|install <root>\n');
  process.exit(2);
}

function installed() {
  return marker !== '' && fs.existsSync(marker);
}

if (mode === 'check') {
  process.stdout.write('looking for Chromium\n');
  if (state === 'broken') {
    process.stderr.write('Error: cannot load the browser module\n');
    process.exit(1);
  }
  if (state === 'ready' || installed()) {
    process.stdout.write(JSON.stringify({ ok: true, version }) + '\n');
  } else {
    process.stdout.write(JSON.stringify({ ok: false, error: 'Chromium is not installed' }) + '\n');
  }
  process.exit(0);
}

const outcome = process.env.GLIMWADE_FAKE_BROWSER_INSTALL || 'ok';
const step = Number(process.env.GLIMWADE_FAKE_BROWSER_STEP_MS || 30);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

process.on('SIGTERM', () => process.exit(143));

for (let pct = 0; pct <= 100; pct += 20) {
  process.stdout.write(`Downloading Chromium ${version} - ${pct}%\n`);
  await sleep(step);
  if (outcome !== 'ok' && pct >= 40) break;
}

const failures = {
  enotfound: ['Error: Download failure, code=1', 'Error: getaddrinfo ENOTFOUND storage.example.invalid'],
  enospc: ['Error: ENOSPC: no space left on device, write'],
  'server-503': ['Error: Download failure, server returned code 503'],
  reset: ['Error: read ECONNRESET', '    at TLSWrap.onStreamRead (node:internal/stream_base_commons:217:20)'],
};
if (outcome === 'crash') process.kill(process.pid, 'SIGKILL');
if (failures[outcome]) {
  process.stderr.write(failures[outcome].join('\n') + '\n');
  process.exit(1);
}
if (marker) {
  fs.mkdirSync(markerDir, { recursive: true });
  fs.writeFileSync(marker, version + '\n');
}
process.stdout.write(`Chromium ${version} downloaded\n`);
process.exit(0);
