import http from 'node:http';

// What the hostile scenarios share: a request body read whole, a server on
// a loopback address, a page of theirs and the script its frames report
// with, a slow attachment, the two routes of their reports, and the project
// scenarios' engine routes.
// Scenario pages POST {kind, value} to /hostile/report; the test reads
// everything gathered at /hostile/results.

export function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', () => resolve(''));
  });
}

// An HTTP server on `host`, on a free port.
export function listenOn(host, handler) {
  return new Promise((resolve, reject) => {
    const server = http.createServer(handler);
    server.once('error', reject);
    server.listen(0, host, () => resolve(server));
  });
}

// A page of a scenario (never kept in a cache: asked again, it is sent again).
export function page(res, body, head = '') {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title>${head}</head>` +
    `<body>${body}</body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html),
    'Cache-Control': 'no-store' });
  res.end(html);
}

// A download nobody asked for: an attachment whose first bytes are sent and
// the rest never, so only the shell cancelling it closes the connection;
// `aborted` then notes its name.
export function slowAttachment(res, name, aborted) {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream',
    'Content-Disposition': `attachment; filename="${name}"`, 'Cache-Control': 'no-store' });
  res.write('unasked '.repeat(512));
  res.on('close', () => {
    if (!res.writableFinished) aborted[name] = true;
  });
}

// The script text of report(kind, value), which posts to the engine's
// report route from a page of any origin.
export function reporter(enginePort) {
  return `
  function report(kind, value) {
    return fetch('http://127.0.0.1:${enginePort}/hostile/report', { method: 'POST', mode: 'no-cors',
      keepalive: true, body: JSON.stringify({ kind: kind, value: value === undefined ? true : value }) })
      .catch(function () {});
  }`;
}

// Answers the two report routes; false for any other request. `reports`
// gathers each kind's values in order; `answerResults(res)` writes the results.
export async function handleReportRoutes(req, res, url, reports, answerResults) {
  if (req.method === 'POST' && url.pathname === '/hostile/report') {
    try {
      const m = JSON.parse(await readBody(req));
      if (m && typeof m.kind === 'string') (reports[m.kind] ||= []).push(m.value);
    } catch {}
    res.writeHead(204);
    res.end();
    return true;
  }
  if (req.method === 'GET' && url.pathname === '/hostile/results') {
    answerResults(res);
    return true;
  }
  return false;
}

// The engine side of a scenario with one project: the engine lists the
// project's port, and its first page moves to the project's page (later
// visits get the ordinary engine page). `visits.engine` counts the engine
// page's visits; false for any other request.
export function handleProjectRoutes(req, res, url, projectPort, visits) {
  const answer = (type, body) => {
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (req.method === 'GET' && url.pathname === '/api/projects/children') {
    answer('application/json', JSON.stringify({ ports: [projectPort] }));
    return true;
  }
  if (req.method === 'GET' && url.pathname === '/') {
    visits.engine += 1;
    if (visits.engine > 1) return false;  // the ordinary engine page from now on
    answer('text/html; charset=utf-8',
      `<!doctype html><p>engine</p><script>location.href = 'http://127.0.0.1:${projectPort}/';</script>`);
    return true;
  }
  return false;
}
