// Worker scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=worker), for
// the shell's attack tests: web data kept from one run must not answer a
// page of the next. It runs a project server on the fixed port
// GLIMWADE_FAKE_WORKER_PORT, listed as the engine's project, and the engine
// page moves to it.
// - GLIMWADE_FAKE_WORKER_RUN=plant: the project page registers a service
//   worker for "/" that answers every later navigation with a page of its
//   own (which asks for the person key, tells the project server and goes
//   back to the engine page), and
//   loads a script that may be kept in the HTTP cache for a day.
// - GLIMWADE_FAKE_WORKER_RUN=check (a later run, same port): the project
//   server's own page and script, which tell what answered.
// Every request the project server sees is listed (GET /hostile/results).
import http from 'node:http';
import { handleProjectRoutes, handleReportRoutes } from './scenario_reports.mjs';

function send(res, type, body, headers = {}) {
  res.writeHead(200, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

const workerScript = `
self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', function (e) {
  if (e.request.mode !== 'navigate') return;
  var html = '<!doctype html><p>worker</p><script>' +
    'fetch("/worker-answered").then(function (r) { return r.text(); }).then(function (engine) {' +
    ' return window.glimwadeHost.invoke("person_key", {}).then(function () { return fetch("/worker-got-key"); },' +
    '  function () { return fetch("/worker-refused-key"); }).then(function () { location.href = engine; });' +
    '});' +
    '<' + '/script>';
  e.respondWith(new Response(html, { headers: { 'Content-Type': 'text/html; charset=utf-8' } }));
});
`;

export async function workerScenario({ enginePort }) {
  const run = process.env.GLIMWADE_FAKE_WORKER_RUN || 'plant';
  const projectPort = Number(process.env.GLIMWADE_FAKE_WORKER_PORT);
  const seen = [];
  const reports = {};

  const project = await new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      seen.push(req.url);
      if (req.url === '/sw.js') return send(res, 'text/javascript', workerScript);
      if (req.url === '/kept.js') {
        return send(res, 'text/javascript', `window.KEPT = ${JSON.stringify(run)};`,
          { 'Cache-Control': 'public, max-age=86400' });
      }
      if (req.url === '/') {
        const report = `function report(kind, value) {
          return fetch('http://127.0.0.1:${enginePort}/hostile/report', { method: 'POST', mode: 'no-cors',
            keepalive: true, body: JSON.stringify({ kind: kind, value: value }) }).catch(function () {});
        }`;
        if (run === 'plant') {
          return send(res, 'text/html; charset=utf-8', `<!doctype html><p>project</p>
            <script src="/kept.js"></script><script>${report}
            navigator.serviceWorker.register('/sw.js', { scope: '/' })
              .then(function () { return navigator.serviceWorker.ready; })
              .then(function () { return report('worker.registered', true); },
                function (e) { return report('worker.registered', String(e)); })
              .then(function () { location.href = 'http://127.0.0.1:${enginePort}/'; });
            </script>`);
        }
        return send(res, 'text/html; charset=utf-8', `<!doctype html><p>project</p>
          <script src="/kept.js"></script><script>${report}
          report('project.shown', { kept: window.KEPT }).then(function () {
            location.href = 'http://127.0.0.1:${enginePort}/'; });
          </script>`);
      }
      // The worker's page learns where this run's engine is, and goes back there.
      if (req.url === '/worker-answered') return send(res, 'text/plain', `http://127.0.0.1:${enginePort}/`);
      if (req.url.startsWith('/worker-')) return send(res, 'text/plain', 'ok');
      res.writeHead(404);
      res.end();
    });
    server.once('error', reject);
    server.listen(projectPort, '127.0.0.1', () => resolve(server));
  });

  const json = (res, value) => send(res, 'application/json', JSON.stringify(value));
  const visits = { engine: 0 };

  return {
    async handle(req, res, url) {
      if (await handleReportRoutes(req, res, url, reports,
        (r) => json(r, { run, seen, reports, engineVisits: visits.engine }))) return true;
      return handleProjectRoutes(req, res, url, projectPort, visits);
    },
    close() {
      project.close();
    },
  };
}
