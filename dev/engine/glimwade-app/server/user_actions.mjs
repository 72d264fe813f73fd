// User-action scenario of the stand-in engine (GLIMWADE_FAKE_USER_ACTIONS=1),
// for the shell's tests of what only a user's click may do. The first visit
// to the engine page shows two large block links: one to an address outside
// the shell (served by a small server on 127.0.0.2, so nothing leaves the
// machine) and two to a download, the second through a redirect; and a frame
// of another loopback port whose block link sends the window's page to the
// outside address. Before the
// user clicks, the page tries the same things on its own: window.open and
// location.href to the outside address, a script clicking a (redirected)
// download link and a frame loading an attachment. Those downloads are sent slowly, so the stand-in sees whether
// the shell cancelled them (the connection closes before the body is sent).
// Everything is reported here and read back by the test
// (GET /user-actions/results).
import { listenOn, readBody, slowAttachment } from './scenario_reports.mjs';

// The colours the test looks for in a picture of the window.
const OUTSIDE_COLOUR = '#e6007e';
const DOWNLOAD_COLOUR = '#00a651';
const REDIRECTED_COLOUR = '#ff8c00';
const FRAME_LINK_COLOUR = '#7a00ff';
export const LEGIT_FILE = 'glimwade-report.txt';
export const LEGIT_BODY = 'the report the user asked for\n';

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// A page of another loopback port, shown in a frame of the engine page: a
// block link that sends the window's page to the outside address.
function framePage(outside) {
  return `<!doctype html><html><head><meta charset="utf-8"><style>
  body { margin: 0; background: #fff; }
  a { display: block; width: 320px; height: 120px; background: ${FRAME_LINK_COLOUR}; }
</style></head><body><a href="${outside}" target="_top" aria-label="outside from a frame"></a></body></html>`;
}

function enginePage(outside, frame) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title>
<style>
  body { margin: 0; padding: 24px; font: 14px sans-serif; background: #fff; }
  a.block { display: block; width: 320px; height: 120px; margin: 0 0 32px 0; }
  #outside { background: ${OUTSIDE_COLOUR}; }
  #download { background: ${DOWNLOAD_COLOUR}; }
  #redirected { background: ${REDIRECTED_COLOUR}; }
  iframe { width: 1px; height: 1px; border: 0; }
  iframe#framed { display: block; width: 320px; height: 120px; margin: 0 0 32px 0; }
</style></head><body>
<a class="block" id="outside" href="${outside}" aria-label="outside"></a>
<a class="block" id="download" href="/user-actions/file?name=${LEGIT_FILE}" aria-label="download"></a>
<a class="block" id="redirected" href="/user-actions/redirect?name=${LEGIT_FILE}" aria-label="download"></a>
<a id="unasked" href="/user-actions/redirect?name=unasked-script.txt" style="display:none">unasked</a>
<script>
(function () {
  var OUTSIDE = ${JSON.stringify(outside)};
  function post(path, value) {
    return fetch(path, { method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value) }).catch(function () {});
  }
  function report(kind, value) { return post('/user-actions/report', { kind: kind, value: value }); }
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  // A host command, answered within a few seconds either way.
  function call(cmd) {
    var host = window.glimwadeHost;
    if (!host || typeof host.invoke !== 'function') return Promise.resolve({ ok: false });
    var answer = host.invoke(cmd, {}).then(function () { return { ok: true }; },
      function (e) { return { ok: false, error: String(e) }; });
    return Promise.race([answer, pause(5000).then(function () { return { ok: false, error: 'no answer' }; })]);
  }
  async function cancelled(name) {
    for (;;) {
      var r = await fetch('/user-actions/results').then(function (x) { return x.json(); }).catch(function () { return {}; });
      if (r.aborted && r.aborted[name]) return;
      await pause(100);
    }
  }
  window.addEventListener('pagehide', function () { report('page.left', location.href); });
  post('/api/test/record', { hook: 'page.loaded', args: [location.pathname + location.search] });
  (async function () {
    // A new window on the outside address, asked for by no one: the
    // request reaches the shell before window.open returns.
    var opened = null;
    try { opened = window.open(OUTSIDE, '_blank'); } catch (e) {}
    await report('attempt.window_open', { returned: opened !== null });
    // The window itself sent there. The navigation is decided once its
    // timer has run; the command's answer comes after that decision.
    location.href = OUTSIDE;
    await pause(500);
    await report('attempt.location', await call('status'));
    // Downloads nobody asked for: a script's click and a frame.
    document.getElementById('unasked').click();
    await cancelled('unasked-script.txt');
    await report('attempt.script_download', true);
    var frame = document.createElement('iframe');
    frame.src = '/user-actions/file?name=unasked-frame.txt';
    document.body.appendChild(frame);
    await cancelled('unasked-frame.txt');
    await report('attempt.frame_download', true);
    await call('status');
    // The frame comes last: a move of the window's page, even one refused,
    // stops the loads under way in it.
    var framed = document.createElement('iframe');
    framed.id = 'framed';
    var loaded = new Promise(function (r) { framed.onload = r; });
    framed.src = ${JSON.stringify(frame)};
    document.body.insertBefore(framed, document.getElementById('unasked'));
    await loaded;
    await report('attempts.done', true);
  })();
})();
</script></body></html>`;
}

export async function userActionsScenario({ enginePort }) {
  const results = { reports: {}, served: {}, aborted: {}, engineVisits: 0, outsideVisits: [] };

  const outsideServer = await listenOn('127.0.0.2', (req, res) => {
    results.outsideVisits.push(req.url);
    // Reports to the engine if it is ever shown in a window of the shell.
    send(res, 200, 'text/html; charset=utf-8', `<!doctype html><title>Outside</title><p>outside</p><script>
      fetch('http://127.0.0.1:${enginePort}/user-actions/report', { method: 'POST', mode: 'no-cors',
        body: JSON.stringify({ kind: 'outside.shown', value: location.href }) });
      </script>`);
  });
  const outside = `http://127.0.0.2:${outsideServer.address().port}/outside?via=link`;
  const outsideFromFrame = `http://127.0.0.2:${outsideServer.address().port}/outside?via=frame`;
  const frameServer = await listenOn('127.0.0.1', (req, res) => {
    send(res, 200, 'text/html; charset=utf-8', framePage(outsideFromFrame));
  });
  const frame = `http://127.0.0.1:${frameServer.address().port}/frame`;

  function serveFile(res, name) {
    results.served[name] = (results.served[name] || 0) + 1;
    if (name !== LEGIT_FILE) return slowAttachment(res, name, results.aborted);
    res.writeHead(200, { 'Content-Type': 'application/octet-stream',
      'Content-Disposition': `attachment; filename="${name}"`, 'Cache-Control': 'no-store',
      'Content-Length': Buffer.byteLength(LEGIT_BODY) });
    return res.end(LEGIT_BODY);
  }

  return {
    outside,
    // Answers the requests of the scenario; false for every other request.
    async handle(req, res, url) {
      if (req.method === 'POST' && url.pathname === '/user-actions/report') {
        try {
          const m = JSON.parse(await readBody(req));
          if (m && typeof m.kind === 'string') results.reports[m.kind] = m.value;
        } catch {}
        res.writeHead(204);
        res.end();
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/user-actions/results') {
        send(res, 200, 'application/json', JSON.stringify({ ...results, outside, outsideFromFrame, enginePort }));
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/user-actions/redirect') {
        const name = url.searchParams.get('name') || 'unnamed';
        res.writeHead(302, { Location: `/user-actions/file?name=${encodeURIComponent(name)}` });
        res.end();
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/user-actions/file') {
        serveFile(res, url.searchParams.get('name') || 'unnamed');
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/') {
        results.engineVisits += 1;
        if (results.engineVisits > 1) return false;  // the ordinary engine page from now on
        send(res, 200, 'text/html; charset=utf-8', enginePage(outside, frame));
        return true;
      }
      return false;
    },
    close() {
      outsideServer.close();
      frameServer.close();
    },
  };
}
