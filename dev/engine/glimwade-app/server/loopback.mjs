// Loopback scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=loopback),
// for the shell's attack tests with another local account listening on the
// other loopback addresses. The test arms the walk (POST /loopback/arm with
// {"steps":[...]}) once the other account listens; the engine page then
// takes the steps one after another, 700 ms apart, and reports each one
// (GET /loopback/results):
//   {"open": address}  asks for a new window on the address
//   {"go": address}    moves itself to the address
// Ports named by GLIMWADE_FAKE_OWN_PROJECTS ("v4:<port>,v6:<port>") are
// projects whose servers this engine (so the user) runs, on 127.0.0.1 or on
// ::1 only; their page reports that it was shown and moves back to the
// engine's page, which then goes on with the next step. A port that could
// not be listened on is named in the results' "unavailable".
import http from 'node:http';
import { readBody } from './scenario_reports.mjs';

function page(res, body) {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title></head><body>${body}</body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

function json(res, value) {
  const body = JSON.stringify(value);
  res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

export async function loopbackScenario({ enginePort }) {
  const engine = `http://127.0.0.1:${enginePort}`;
  const results = { armed: false, taken: [], shown: [], done: false, unavailable: [] };
  let steps = [];

  const reporter = `
    function report(kind, value) {
      return fetch('${engine}/loopback/report', { method: 'POST', mode: 'no-cors', keepalive: true,
        body: JSON.stringify({ kind: kind, value: value }) }).catch(function () {});
    }`;

  // The user's own project servers.
  const own = [];
  for (const spec of (process.env.GLIMWADE_FAKE_OWN_PROJECTS || '').split(',').filter((s) => s.trim())) {
    const [family, port] = spec.split(':');
    const server = http.createServer((req, res) => {
      page(res, `<p>project</p><script>${reporter}
        report('shown', location.origin).then(function () {
          location.href = '${engine}/?after=' + encodeURIComponent(location.origin);
        });</script>`);
    });
    // A port the test found free may be taken by the time the engine
    // starts; say so in the results (the test then tries other ports)
    // instead of failing the whole start.
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(Number(port), family === 'v6' ? '::1' : '127.0.0.1', () => resolve(true));
    });
    if (listening) own.push(server);
    else results.unavailable.push(spec);
  }

  return {
    async handle(req, res, url) {
      if (req.method === 'POST' && url.pathname === '/loopback/arm') {
        try { steps = JSON.parse(await readBody(req)).steps || []; } catch { steps = []; }
        results.armed = true;
        json(res, { ok: true });
        return true;
      }
      if (req.method === 'POST' && url.pathname === '/loopback/report') {
        let m = null;
        try { m = JSON.parse(await readBody(req)); } catch {}
        if (m && m.kind === 'taken') results.taken.push(m.value);
        if (m && m.kind === 'shown') results.shown.push(m.value);
        if (m && m.kind === 'done') results.done = true;
        res.writeHead(204);
        res.end();
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/loopback/results') {
        json(res, results);
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/loopback/steps') {
        json(res, { armed: results.armed, steps, next: results.taken.length });
        return true;
      }
      if (req.method !== 'GET' || url.pathname !== '/') return false;
      if (results.done) return false;  // the ordinary engine page from now on
      // The walk: wait to be armed, then the next step, once per load (a
      // step that moves the window ends this page).
      page(res, `<p>engine</p><script>${reporter}
        (function wait() {
          fetch('/loopback/steps').then(function (r) { return r.json(); }).then(function (s) {
            if (!s.armed) return setTimeout(wait, 100);
            (function next(i) {
              if (i >= s.steps.length) {
                report('done', true).then(function () { location.href = '/'; });
                return;
              }
              var step = s.steps[i];
              report('taken', step).then(function () {
                if (step.open) window.open(step.open, '_blank');
                if (step.go) location.href = step.go;
                setTimeout(function () { next(i + 1); }, 700);
              });
            })(s.next);
          }, function () { setTimeout(wait, 100); });
        })();</script>`);
      return true;
    },
    close() {
      for (const server of own) server.close();
    },
  };
}
