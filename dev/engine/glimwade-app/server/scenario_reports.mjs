// What the hostile scenarios share: a request body read whole, the two
// routes of their reports, and the project scenarios' engine routes.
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
