// Stand-in engine server: the endpoints and page hooks the desktop shell
// relies on, plus a record of the calls it received (GET /api/test/calls)
// so tests can see what the shell did. Test knobs (environment):
//   GLIMWADE_FAKE_MODE        ready-no-200 | grandchild-traps-term | ... (see launch.mjs)
//   GLIMWADE_FAKE_JOBS        "id:polls[:state],..." jobs that run for `polls`
//                             GETs of /api/jobs and then report `state` (default done)
//   GLIMWADE_FAKE_CHILD_PORTS "p1,p2" ports of project servers; the port of the
//                             console's own project server follows them
//   GLIMWADE_FAKE_KIT         the kit text the page reports (default "Demo Kit")
//   GLIMWADE_FAKE_QUIT        how the page answers the quit question:
//                             shown (default: shows, never answers) | quit | stay | missing
//   GLIMWADE_FAKE_HOSTILE     1: the hostile page walk of hostile.mjs; frames: the frames of frames.mjs;
//                             loopback: the armed walk of loopback.mjs;
//                             calls: the project page's misused calls of calls.mjs;
//                             gestures: what one click allows (gestures.mjs);
//                             worker: web data kept between runs (worker.mjs, with
//                             GLIMWADE_FAKE_WORKER_PORT and GLIMWADE_FAKE_WORKER_RUN plant | check)
//   GLIMWADE_FAKE_OWN_PROJECTS "v4:<port>,v6:<port>" project servers of the loopback walk
//   GLIMWADE_FAKE_STORE       a text the engine page keeps in its local storage and IndexedDB
//                             (recorded as page.stored once both are written)
//   GLIMWADE_FAKE_USER_ACTIONS 1: the user's click and download page of user_actions.mjs
//   GLIMWADE_FAKE_PROJECTS    the body GET /api/projects answers (status 200), sent as
//                             given, so it may be any JSON or even not JSON at all
//                             (default: only the open project, marked current)
//   GLIMWADE_FAKE_MCP         a client name: the page connects it, asks for the
//                             agent command and disconnects at the key "d" (mcp_page.mjs)
// The page itself is a console of the shell (console.mjs); the test hooks
// below (GW, shell.confirmQuit, the records) sit beside it.
import http from 'node:http';
import { readBody } from './scenario_reports.mjs';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { mcpConfig, mcpPageScript } from './mcp_page.mjs';
import { browserPageScript } from './browser_page.mjs';
import { consoleBody, consoleHead, serveConsoleFile, startProjectServer } from './console.mjs';

function parseJobs(text) {
  const jobs = [];
  for (const part of (text || '').split(',')) {
    if (!part.trim()) continue;
    const [id, polls, state] = part.split(':');
    jobs.push({ id, runFor: Number(polls || 1), final: state || 'done', kind: 'collect', name: `Job ${id}` });
  }
  return jobs;
}

function pageHtml(config, projectPage) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>GlimWade</title>
${consoleHead()}</head>
<body>
${consoleBody({ projectPage })}
<script>
(function () {
  var config = ${JSON.stringify(config)};
  var params = new URLSearchParams(location.search);
  var section = params.has('settings') ? (params.get('sec') || '') : '';
  document.getElementById('where').textContent = section ? 'Settings: ' + section : 'Home';
  function record(hook, args) {
    try {
      fetch('/api/test/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ hook: hook, args: args || [] }) });
    } catch (e) {}
  }
  function invoke(command, args) {
    var host = window.glimwadeHost;
    if (!host || typeof host.invoke !== 'function') return null;
    try {
      var p = host.invoke(command, args || {});
      if (p && typeof p.then === 'function') p.then(function () {}, function () {});
      return p;
    } catch (e) { return null; }
  }
  var GW = {
    comment: false,
    view: 'live',
    setView: function (v) { GW.view = v; record('GW.setView', [v]); invoke('mode_changed', { mode: v, kit: config.kit }); },
    setComment: function (on) { GW.comment = !!on; record('GW.setComment', [!!on]); },
    packs: { open: function () { record('GW.packs.open', []); } },
    palette: { open: function () { record('GW.palette.open', []); } },
    team: { takeJoin: function (code) { record('GW.team.takeJoin', [code]); } }
  };
  window.GW = GW;
  window.GWLens = { set: function (m) { record('GWLens.set', [m]); } };
  var shell = {
    open: function (request) { record('shell.open', [request]); }
  };
  if (config.quit !== 'missing') {
    shell.confirmQuit = function (payload, answer) {
      record('shell.confirmQuit', [payload]);
      window.__glimwadeQuitAnswer = answer;
      if (config.quit === 'quit') setTimeout(function () { answer(true); }, 50);
      if (config.quit === 'stay') setTimeout(function () { answer(false); }, 50);
      return true;
    };
  }
  window.glimwade = window.glimwade || {};
  window.glimwade.shell = shell;
  window.addEventListener('shell:engine-error', function () { record('event:shell:engine-error', []); });
  window.addEventListener('studio:command', function (e) { record('event:studio:command', [e.detail]); });
  document.addEventListener('keydown', function (e) {
    record('keydown', [{ key: e.key, code: e.code, metaKey: e.metaKey, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey }]);
  });
${mcpPageScript()}
  invoke('mode_changed', { mode: 'live', kit: config.kit });
  record('page.loaded', [location.pathname + location.search]);
  if (config.store) {
    localStorage.setItem('kept', config.store);
    var open = indexedDB.open('kept', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('values'); };
    open.onsuccess = function () {
      var tx = open.result.transaction('values', 'readwrite');
      tx.objectStore('values').put(config.store, 'kept');
      tx.oncomplete = function () { open.result.close(); record('page.stored', [config.store]); };
    };
  }
})();
</script>
${browserPageScript()}
</body></html>
`;
}

export async function startServer({ root, port, project, personKey, mode }) {
  const jobs = parseJobs(process.env.GLIMWADE_FAKE_JOBS);
  let jobPolls = 0;
  const calls = [];
  const childPorts = (process.env.GLIMWADE_FAKE_CHILD_PORTS || '')
    .split(',').filter((s) => s.trim()).map(Number);
  const projectsBody = process.env.GLIMWADE_FAKE_PROJECTS;
  const config = { kit: process.env.GLIMWADE_FAKE_KIT || 'Demo Kit', quit: process.env.GLIMWADE_FAKE_QUIT || 'shown', mcp: mcpConfig(),
    store: process.env.GLIMWADE_FAKE_STORE || '' };

  let grandchild = null;
  if (mode === 'grandchild-traps-term') {
    // Stays in the engine's process group and ignores SIGTERM.
    grandchild = spawn(process.execPath, ['-e', "process.on('SIGTERM',()=>{});setInterval(()=>{},1000)"], {
      stdio: 'ignore',
    });
    grandchild.unref();
  }

  const env = {};
  for (const name of ['NO_COLOR', 'PATH', 'GLIMWADE_KEYCHAIN_SERVICE', 'GLIMWADE_TOKEN_STORE',
    'GLIMWADE_SHIM_DIR', 'GLIMWADE_MCP_COMMAND', 'GLIMWADE_HOME']) {
    env[name] = process.env[name] === undefined ? null : process.env[name];
  }

  const hostile = process.env.GLIMWADE_FAKE_HOSTILE === '1'
    ? await (await import('./hostile.mjs')).hostileScenario({ enginePort: port, personKey })
    : process.env.GLIMWADE_FAKE_HOSTILE === 'frames'
      ? await (await import('./frames.mjs')).framesScenario({ enginePort: port })
      : process.env.GLIMWADE_FAKE_HOSTILE === 'loopback'
        ? await (await import('./loopback.mjs')).loopbackScenario({ enginePort: port })
        : process.env.GLIMWADE_FAKE_HOSTILE === 'calls'
          ? await (await import('./calls.mjs')).callsScenario({ enginePort: port })
          : process.env.GLIMWADE_FAKE_HOSTILE === 'worker'
            ? await (await import('./worker.mjs')).workerScenario({ enginePort: port })
            : process.env.GLIMWADE_FAKE_HOSTILE === 'gestures'
              ? await (await import('./gestures.mjs')).gesturesScenario({ enginePort: port }) : null;
  const userActions = process.env.GLIMWADE_FAKE_USER_ACTIONS === '1'
    ? await (await import('./user_actions.mjs')).userActionsScenario({ enginePort: port }) : null;
  const projectServer = await startProjectServer({ enginePort: port, project });
  const projectPage = `http://127.0.0.1:${projectServer.address().port}/`;
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${port}`);
    if (hostile && await hostile.handle(req, res, url)) return;
    if (userActions && await userActions.handle(req, res, url)) return;
    if (serveConsoleFile(req, res, url)) return;
    const json = (status, value) => {
      const body = JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body);
    };
    if (req.method === 'GET' && url.pathname === '/api/state') {
      if (mode === 'ready-no-200') return json(503, { error: 'not ready' });
      return json(200, {
        root: project,
        engineRoot: root,
        port,
        pid: process.pid,
        grandchild: grandchild ? grandchild.pid : null,
        argv: process.argv.slice(1),
        cwd: process.cwd(),
        env,
        personKeySha256: crypto.createHash('sha256').update(personKey || '').digest('hex'),
        personKeyLength: (personKey || '').length,
      });
    }
    if (req.method === 'GET' && url.pathname === '/api/jobs') {
      jobPolls += 1;
      const list = jobs.map((j) => ({
        id: j.id, kind: j.kind, name: j.name, state: jobPolls <= j.runFor ? 'running' : j.final,
      }));
      return json(200, { jobs: list });
    }
    if (req.method === 'GET' && url.pathname === '/api/projects') {
      if (projectsBody !== undefined) {
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(projectsBody) });
        return res.end(projectsBody);
      }
      return json(200, {
        projects: [{ root: project, name: path.basename(project), lastOpened: new Date(0).toISOString(),
          current: true, missing: false }],
      });
    }
    if (req.method === 'GET' && url.pathname === '/api/projects/children') {
      return json(200, { ports: [...childPorts, projectServer.address().port] });
    }
    if (req.method === 'POST' && url.pathname === '/api/account/signin/poll') {
      calls.push({ hook: 'POST /api/account/signin/poll', args: [await readBody(req)] });
      return json(200, { ok: true });
    }
    if (req.method === 'POST' && url.pathname === '/api/packs/open-link') {
      const body = await readBody(req);
      let id = null;
      try { id = JSON.parse(body).id; } catch {}
      calls.push({ hook: 'POST /api/packs/open-link', args: [body] });
      return json(id ? 200 : 400, { ok: !!id });
    }
    if (req.method === 'POST' && url.pathname === '/api/test/record') {
      try { calls.push(JSON.parse(await readBody(req))); } catch {}
      return json(200, { ok: true });
    }
    if (req.method === 'GET' && url.pathname === '/api/test/calls') {
      return json(200, { calls });
    }
    if (req.method === 'GET' && url.pathname === '/') {
      const body = pageHtml(config, projectPage);
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
      return res.end(body);
    }
    json(404, { error: 'not found' });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return server;
}
