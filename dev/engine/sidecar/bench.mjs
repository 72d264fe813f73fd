// Bench hook of the stand-in engine (GLIMWADE_FAKE_BENCH=<file>), used by
// scripts/bench.sh: appends "<event> <monotonic ns>" lines to the file when
// the ready line is written and when each request arrives, gives the engine
// page a background of a colour of its own (#2f8f5b, which the
// bench looks for in the window's pixels) and a script that, once the bench
// says go (the file "<GLIMWADE_FAKE_BENCH>.go" exists: the page is left
// untouched until then, for the idle figures), times calls of
// window.glimwadeHost.invoke('status') (GLIMWADE_FAKE_BENCH_CALLS of them,
// 2500 by default), then the same through the bench probe's bare message
// handler (window.glimwadeProbeBare) where there is one, and records them,
// with the answer and its length, as a "roundtrip <json>" line.
import fs from 'node:fs';
import http from 'node:http';
import nodePath from 'node:path';

const file = process.env.GLIMWADE_FAKE_BENCH;
const calls = Number(process.env.GLIMWADE_FAKE_BENCH_CALLS || 2500);
const go = `${file}.go`;
const mark = (text) => fs.appendFileSync(file, `${text} ${process.hrtime.bigint()}\n`);

const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  if (String(chunk).startsWith('GLIMWADE_READY')) mark('ready');
  return write(chunk, ...rest);
};

// #2f8f5b: neither the setup page's nor WebKit's nor GTK's own colours.
const pageColour = '<style>html{background:#2f8f5b}</style>';

const pageScript = `(async function () {
  var host = window.glimwadeHost, bare = window.glimwadeProbeBare;
  if (!host) return;
  // The bench's go: one request the engine answers when it is given.
  for (;;) {
    try { if ((await fetch('/__bench/go', { cache: 'no-store' })).ok) break; } catch (_) {}
    await new Promise(function (r) { setTimeout(r, 1000); });
  }
  await new Promise(function (r) { setTimeout(r, 300); });
  // performance.now() may be coarse (WebKit rounds it to a millisecond):
  // time single calls when it resolves below 0.1 ms, else groups of fifty,
  // each group's mean one sample, so a sample's step is 0.02 ms.
  var fine = false, a = performance.now();
  for (var k = 0; k < 1000 && !fine; k++) { var b = performance.now(); if (b !== a && b - a < 0.1) fine = true; a = b; }
  var group = fine ? 1 : 50;
  async function series(api) {
    for (var i = 0; i < 50; i++) await api.invoke('status');
    var times = [];
    for (var n = 0; n < ${calls}; n += group) {
      var t = performance.now();
      for (var j = 0; j < group; j++) await api.invoke('status');
      times.push((performance.now() - t) / group);
    }
    return times;
  }
  var answer = JSON.stringify(await host.invoke('status'));
  var times = await series(host);
  var bareTimes = bare ? await series(bare) : null;
  await fetch('/__bench/result', { method: 'POST',
    body: JSON.stringify({ group: group, answerChars: answer.length, answer: answer, times: times, bare: bareTimes }) });
})();`;

const emit = http.Server.prototype.emit;
http.Server.prototype.emit = function (event, req, res) {
  if (event !== 'request') return emit.apply(this, arguments);
  const path = req.url.split('?')[0];
  mark(`request ${req.method} ${path}`);
  if (path === '/__bench.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript', 'Cache-Control': 'no-store' });
    res.end(pageScript);
    return true;
  }
  if (path === '/__bench/go') {
    // Held, without polling, until the bench writes the go file.
    const answer = () => {
      if (res.writableEnded) return;
      res.writeHead(204, { 'Cache-Control': 'no-store' });
      res.end();
    };
    const watcher = fs.watch(nodePath.dirname(go), () => {
      if (fs.existsSync(go)) { watcher.close(); answer(); }
    });
    res.on('close', () => watcher.close());
    if (fs.existsSync(go)) { watcher.close(); answer(); }
    return true;
  }
  if (path === '/__bench/result' && req.method === 'POST') {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      fs.appendFileSync(file, `roundtrip ${body.replace(/\n/g, ' ')}\n`);
      res.writeHead(204);
      res.end();
    });
    return true;
  }
  if (path === '/' && req.method === 'GET') {
    const writeHead = res.writeHead.bind(res);
    const end = res.end.bind(res);
    res.writeHead = (status, headers) => {
      if (headers) delete headers['Content-Length'];
      return writeHead(status, headers);
    };
    res.end = (body, ...rest) => {
      if (typeof body === 'string') {
        // The page's own scripts are left out: they act on what the shell
        // answers, and the bench probe answers every command with one text,
        // so the page would do other work in the probe than in the shell
        // and its memory would not compare. Only the bench's script runs.
        body = body.replace('</head>', `${pageColour}</head>`)
          .replace(/<script\b[\s\S]*?<\/script>/g, '')
          .replace('</body>', '<script src="/__bench.js"></script></body>');
      }
      return end(body, ...rest);
    };
  }
  return emit.apply(this, arguments);
};
