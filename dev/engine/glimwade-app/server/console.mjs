// The stand-in engine's own page: a console of the desktop shell. It shows
// what the shell's `status` command answers, lets a person connect and
// disconnect each AI client, prepare the screenshot browser, check for
// updates, show the export folder, and follow the two kinds of link the
// main window treats differently (a loopback page opens in place, any
// other address goes to the desktop's browser). It reaches the shell only
// through window.glimwadeHost, as the engine's pages do; its sheet and
// script are served from console/ beside this file.
//
// The project page of the console's link comes from a small server of its
// own on another loopback port, listed by GET /api/projects/children like
// the servers of a real engine's open projects.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = {
  '/console/console.css': ['text/css; charset=utf-8', 'console.css'],
  '/console/console.js': ['text/javascript; charset=utf-8', 'console.js'],
};

// The address outside the shell that the console links to.
export const OUTSIDE_ADDRESS = 'https://glimwade.app/';

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

export function consoleHead() {
  return '<meta name="color-scheme" content="light dark">\n<link rel="stylesheet" href="/console/console.css">';
}

const MARK = '<svg class="mark" viewBox="0 0 422 500" aria-hidden="true" focusable="false"><path fill="currentColor" ' +
  'd="M0 260A240 260 0 0 1 240 0H422A240 260 0 0 1 182 260ZM0 500A248 237 0 0 1 248 263H268V500Z"/></svg>';

// The console's markup; `projectPage` is the address of the project page.
export function consoleBody({ projectPage }) {
  return `<main id="console">
  <div class="brand">${MARK}<h1>GlimWade</h1></div>
  <p class="stand-in"><strong>This page stands in for the GlimWade engine.</strong>
    It is the development engine of the desktop shell's source (<code>dev/engine/</code>), not the product.
    Every button below asks the shell through the page API the engine's pages use, so each of the shell's
    behaviours can be tried by hand.</p>
  <div class="columns">
    <div class="column">
      <section class="card" aria-labelledby="shell-title">
        <h2 id="shell-title">The shell</h2>
        <dl class="facts" id="facts">
          <dt>Version</dt><dd id="f-version">…</dd>
          <dt>This page</dt><dd id="where"></dd>
          <dt>Engine</dt><dd id="f-engine">…</dd>
          <dt>Engine log</dt><dd id="f-log" class="mono">…</dd>
          <dt>Engine files</dt><dd id="f-root" class="mono">…</dd>
          <dt>Node</dt><dd id="f-node" class="mono">…</dd>
          <dt>Project folder</dt><dd id="f-project" class="mono">…</dd>
          <dt>Runs from</dt><dd id="f-runs">…</dd>
          <dt>Updates</dt><dd id="f-updates">…</dd>
        </dl>
        <div class="row"><button type="button" id="btn-refresh">Ask again</button></div>
        <p id="status-msg" class="answer" role="status"></p>
      </section>
      <section class="card" aria-labelledby="links-title">
        <h2 id="links-title">Links</h2>
        <ul class="links">
          <li><a id="link-project" href="${escapeHtml(projectPage)}">A project page</a>
            <span class="small muted">a loopback address: opens here, in this window</span></li>
          <li><a id="link-outside" href="${escapeHtml(OUTSIDE_ADDRESS)}">${escapeHtml(OUTSIDE_ADDRESS)}</a>
            <span class="small muted">an outside address: opens in your web browser, this page stays</span></li>
        </ul>
      </section>
      <section class="card" aria-labelledby="more-title">
        <h2 id="more-title">Updates and exports</h2>
        <div class="row">
          <button type="button" id="btn-update">Check for updates</button>
          <button type="button" id="btn-export">Show export folder</button>
        </div>
        <p id="more-msg" class="answer" role="status"></p>
      </section>
    </div>
    <div class="column">
      <section class="card" aria-labelledby="mcp-title">
        <h2 id="mcp-title">AI clients</h2>
        <p class="small muted" id="mcp-home"></p>
        <div id="clients"></div>
        <p id="mcp-msg" class="answer" role="status"></p>
      </section>
      <section class="card" aria-labelledby="browser-title">
        <h2 id="browser-title">Screenshot browser</h2>
        <dl class="facts">
          <dt>Phase</dt><dd id="b-phase">…</dd>
          <dt>Version</dt><dd id="b-version">–</dd>
          <dt>Progress</dt><dd id="b-progress">–</dd>
        </dl>
        <div class="row">
          <button type="button" id="btn-prepare">Prepare</button>
          <button type="button" id="btn-cancel">Cancel download</button>
        </div>
        <p id="browser-msg" class="answer" role="status"></p>
      </section>
    </div>
  </div>
</main>
<script src="/console/console.js"></script>`;
}

// Serves the console's sheet and script; false for every other request.
export function serveConsoleFile(req, res, url) {
  const file = req.method === 'GET' && files[url.pathname];
  if (!file) return false;
  const body = fs.readFileSync(path.join(here, 'console', file[1]));
  res.writeHead(200, { 'Content-Type': file[0], 'Content-Length': body.length, 'Cache-Control': 'no-store' });
  res.end(body);
  return true;
}

function projectPageHtml({ enginePort, project, port }) {
  const engine = `http://127.0.0.1:${enginePort}/`;
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(path.basename(project))}</title>
<meta name="color-scheme" content="light dark">
<link rel="stylesheet" href="${engine}console/console.css"></head>
<body><main id="console">
  <div class="brand">${MARK}<h1>${escapeHtml(path.basename(project))}</h1></div>
  <p class="stand-in"><strong>A project page of the stand-in engine.</strong> A real engine serves each open
    project from a server of its own on another loopback port; this one is on port ${port}. The main window
    shows it in place, and the shell accepts its calls because the engine lists the port.</p>
  <section class="card">
    <h2>From here</h2>
    <p id="project-status" class="answer" role="status">Asking the shell…</p>
    <ul class="links"><li><a id="link-console" href="${engine}">Back to the console</a></li></ul>
  </section>
</main>
<script>
(function () {
  fetch(${JSON.stringify(engine + 'api/test/record')}, { method: 'POST', mode: 'no-cors',
    body: JSON.stringify({ hook: 'project.loaded', args: [location.href] }) }).catch(function () {});
  var out = document.getElementById('project-status');
  var host = window.glimwadeHost;
  if (!host) { out.textContent = 'No page API: this page is not in the GlimWade window.'; return; }
  host.invoke('status', {}).then(function (s) {
    out.textContent = 'The shell answered status: GlimWade ' + s.version + '.';
  }, function (e) { out.textContent = 'status failed: ' + e; });
})();
</script></body></html>
`;
}

// The project server: its page and the /api/state a project server answers.
export function startProjectServer({ enginePort, project }) {
  return new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      const port = server.address().port;
      const url = new URL(req.url, `http://127.0.0.1:${port}`);
      const send = (status, type, body) => {
        res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
      };
      if (req.method === 'GET' && url.pathname === '/api/state') {
        return send(200, 'application/json', JSON.stringify({ root: project, port }));
      }
      if (req.method === 'GET' && url.pathname === '/') {
        return send(200, 'text/html; charset=utf-8', projectPageHtml({ enginePort, project, port }));
      }
      return send(404, 'application/json', '{"error":"not found"}');
    });
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}
