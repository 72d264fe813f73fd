// A loopback HTTPS server for the updater's tests. Arguments: certificate
// file, key file, and the folder it serves. Every request reads
// <folder>/routes.json afresh; a route is
//   {"status": 200, "file": "name" | "body": "text", "chunked": true,
//    "pieces": 4, "delay": 20, "hang": true, "redirect": "address"}
// Paths without a route serve the file of that name, or 404. Prints
// "PORT <n>" once listening; ends when its standard input closes.
import https from 'node:https';
import fs from 'node:fs';
import path from 'node:path';

const [certFile, keyFile, root] = process.argv.slice(2);
const hits = {};

function routes() {
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'routes.json'), 'utf8'));
  } catch {
    return {};
  }
}

const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  hits[url.pathname] = (hits[url.pathname] || 0) + 1;
  fs.writeFileSync(path.join(root, 'hits.json'), JSON.stringify(hits));
  const route = routes()[url.pathname] || { file: url.pathname.slice(1) };
  if (route.hang) return;  // never answers
  if (route.redirect) {
    res.writeHead(302, { Location: route.redirect });
    return res.end();
  }
  let body;
  if (route.body !== undefined) body = Buffer.from(route.body);
  else {
    const file = path.join(root, path.basename(route.file || ''));
    if (!route.file || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    body = fs.readFileSync(file);
  }
  const status = route.status || 200;
  if (route.chunked) {
    // No Content-Length: the body goes out in several chunks.
    res.writeHead(status, { 'Content-Type': 'application/octet-stream' });
    const pieces = route.pieces || 4;
    const delay = route.delay || 20;
    const step = Math.max(1, Math.ceil(body.length / pieces));
    let at = 0;
    const next = () => {
      if (at >= body.length) return res.end();
      res.write(body.subarray(at, at + step));
      at += step;
      setTimeout(next, delay);
    };
    return next();
  }
  res.writeHead(status, { 'Content-Length': body.length, 'Content-Type': 'application/octet-stream' });
  res.end(body);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
