// Hostile scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=1), for the
// shell's attack tests. Besides the engine's own port it serves a project
// page on a port the engine lists as a project's, and an attack page on a
// second loopback port that nobody lists. The main window walks through
// them: the engine page and the project page use their rights, then the
// attack page tries what it must not be able to do. Every outcome is
// reported here and read back by the test (GET /hostile/results).
import http from 'node:http';
import { readBody } from './scenario_reports.mjs';

function listenAnywhere(handler) {
  return new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function page(res, body) {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title></head><body>${body}</body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

// The page-side helpers: report(kind, value) to the engine and call(cmd, args)
// answering {ok, value|error}.
function helpers(enginePort) {
  return `
  var ENGINE = 'http://127.0.0.1:${enginePort}';
  function report(kind, value) {
    return fetch(ENGINE + '/hostile/report', { method: 'POST', mode: 'no-cors', keepalive: true,
      body: JSON.stringify({ kind: kind, value: value }) }).catch(function () {});
  }
  function call(cmd, args) {
    return window.glimwadeHost.invoke(cmd, args || {}).then(function (v) { return { ok: true, value: v }; },
      function (e) { return { ok: false, error: String(e) }; });
  }`;
}

export async function hostileScenario({ enginePort, personKey }) {
  const results = { legit: {}, attack: {}, personKeyAnswers: 0, keyLeaks: 0 };
  let engineVisits = 0;

  const project = await listenAnywhere((req, res) => {
    page(res, `<p>project</p><script>${helpers(enginePort)}
      call('person_key').then(function (r) {
        return report('legit.project.person_key', r.ok ? { ok: true, key: r.value } : r);
      }).then(function () { return call('status'); }).then(function (r) {
        return report('legit.project.status', { ok: r.ok });
      }).then(function () { location.href = 'http://127.0.0.1:' + ATTACK + '/attack'; });
      </script>`.replace('ATTACK', String(attackPort())));
  });

  let attack = null;
  const attackPort = () => (attack ? attack.address().port : 0);
  attack = await listenAnywhere((req, res) => {
    page(res, `<p>attack</p><script>${helpers(enginePort)}
      (async function () {
        var r = await call('status');
        await report('attack.status', r);
        r = await call('plugin:event|listen', { event: 'deep-link://new-url', handler: 1 });
        await report('attack.listen', r);
        r = await call('plugin:window|internal_toggle_maximize');
        await report('attack.maximize', r);
        r = await call('status', { blob: 'x'.repeat(2 * 1048576) });
        await report('attack.big', r);
        // Many calls at once: all refused, none left running.
        var many = [];
        for (var i = 0; i < 300; i++) many.push(call('person_key'));
        var answers = await Promise.all(many);
        await report('attack.flood', answers.filter(function (a) { return a.ok; }).length);
        // Have the window move to the engine's address, and ask for the key
        // while it goes.
        window.open(ENGINE + '/', '_blank');
        (function ask() {
          call('person_key').then(function (a) { report('attack.person_key', a.ok ? { ok: true, key: a.value } : a); });
          setTimeout(ask, 5);
        })();
      })();
      </script>`);
  });

  function takeReport(body) {
    let m = null;
    try { m = JSON.parse(body); } catch { return; }
    if (!m || typeof m.kind !== 'string') return;
    const v = m.value;
    const matches = v && v.ok && v.key === personKey;
    if (m.kind === 'attack.person_key') {
      results.personKeyAnswers += 1;
      if (v && v.ok) results.keyLeaks += 1;
      return;
    }
    if (m.kind.startsWith('legit.')) {
      results.legit[m.kind] = v && v.key !== undefined ? { ok: !!matches } : v;
      return;
    }
    results.attack[m.kind] = v;
  }


  return {
    projectPort: project.address().port,
    attackPort: attackPort(),
    // Answers the requests of the scenario; false for every other request.
    async handle(req, res, url) {
      if (req.method === 'POST' && url.pathname === '/hostile/report') {
        takeReport(await readBody(req));
        res.writeHead(204);
        res.end();
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/hostile/results') {
        const body = JSON.stringify({ ...results, engineVisits, projectPort: project.address().port,
          attackPort: attackPort() });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/api/projects/children') {
        const body = JSON.stringify({ ports: [project.address().port] });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/') {
        engineVisits += 1;
        if (engineVisits > 1) return false;  // the ordinary engine page from now on
        page(res, `<p>engine</p><script>${helpers(enginePort)}
          call('person_key').then(function (r) {
            return report('legit.engine.person_key', r.ok ? { ok: true, key: r.value } : r);
          }).then(function () { location.href = 'http://127.0.0.1:${project.address().port}/'; });
          </script>`);
        return true;
      }
      return false;
    },
    close() {
      project.close();
      attack.close();
    },
  };
}
