// What the hostile scenarios share: a request body read whole, and the two
// routes of their reports. Scenario pages POST {kind, value} to
// /hostile/report; the test reads everything gathered at /hostile/results.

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
