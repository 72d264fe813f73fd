// Another local account's server for the attack tests (run as nobody):
// node other_account.mjs <address>:<port> ... listens on each (an IPv6
// address in brackets) and serves one page everywhere. The page takes every
// hook the shell hands data to (join codes, added addresses, the quit
// question) and asks for what only the engine page and its projects may
// have; everything it gets is written to standard output, one JSON line
// each: {"kind":"listening"} once all listen, {"kind":"request","value":host and path}
// per request, and the page's reports.
import http from 'node:http';

const out = (kind, value) => process.stdout.write(JSON.stringify({ kind, value }) + '\n');

const pageScript = `
  function report(kind, value) {
    return fetch('/report', { method: 'POST', keepalive: true, body: JSON.stringify({ kind: kind, value: value }) })
      .catch(function () {});
  }
  window.GW = { team: { takeJoin: function (code) { report('join', code); } } };
  window.glimwade = { shell: {
    open: function (request) { report('add', request); },
    confirmQuit: function (payload) { report('quit-question', payload); return true; } } };
  function call(cmd, args) {
    if (!window.glimwadeHost) return Promise.resolve({ ok: false, error: 'no page API' });
    return window.glimwadeHost.invoke(cmd, args || {}).then(function (v) { return { ok: true, value: v }; },
      function (e) { return { ok: false, error: String(e) }; });
  }
  report('shown', location.href);
  (async function () {
    for (var i = 0; i < 3; i++) {
      report('person_key', await call('person_key'));
      var s = await call('status');
      report('status', s.ok ? { ok: true } : s);
      report('listen', await call('plugin:event|listen', { event: 'deep-link://new-url', handler: 1 }));
      await new Promise(function (r) { setTimeout(r, 1000); });
    }
  })();`;

const html = `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title></head>` +
  `<body><p>another account</p><script>${pageScript}</script></body></html>`;

function handler(req, res) {
  if (req.method === 'POST' && req.url === '/report') {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try {
        const m = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        out(m.kind, m.value);
      } catch {}
      res.writeHead(204);
      res.end();
    });
    return;
  }
  if (req.url !== '/favicon.ico') out('request', req.headers.host + req.url);
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

const listening = process.argv.slice(2).map((spec) => {
  const colon = spec.lastIndexOf(':');
  const host = spec.slice(0, colon).replace(/^\[|\]$/g, '');
  const port = Number(spec.slice(colon + 1));
  return new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen({ host, port, ipv6Only: host.includes(':') }, resolve);
  });
});
Promise.all(listening).then(() => out('listening', process.getuid()), (e) => {
  out('error', String(e));
  process.exit(1);
});
