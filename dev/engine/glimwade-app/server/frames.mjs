// Frames scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=frames), for
// the shell's attack tests. The first engine page embeds:
// - a page of an outside address (127.0.0.2: not the shell's local host),
//   which must load in place and may move itself within its frame;
// - three frames of an attack page on a loopback port nobody lists, each
//   moving the window's page without a user's action: to its own page, to
//   its own page with no referrer sent, to an address of the engine, and to
//   an address that cannot be reached;
// - a frame of the attack port asking for a window on the engine's address;
// - frames of the attack port that send no referrer (<meta name="referrer"
//   content="no-referrer">), each moving the window's page without a user's
//   action: windows asked for on the engine's address, on its localhost
//   form and on a project's port (listed in projects.json), a script's
//   click on <a target="_top" rel="noreferrer"> and a form sent to "_top".
// None of them may replace the engine page. Once the engine has seen every
// attempt, the engine page asks for a window on the project's port itself,
// which it may (its request carries its referrer); the project page moves
// on to the attack port and from there back to the engine's ordinary page.
// Every page reports what it sees (GET /hostile/results).
import fs from 'node:fs';
import { handleReportRoutes, listenOn, page, reporter } from './scenario_reports.mjs';
import path from 'node:path';

export async function framesScenario({ enginePort }) {
  const reports = {};
  const seen = [];  // requests the attack and outside servers answered, in order
  let engineVisits = 0;
  const script = (body) => `<script>${reporter(enginePort)}\n${body}</script>`;

  const outside = await listenOn('127.0.0.2', (req, res) => {
    seen.push(`outside ${req.url}`);
    if (req.url === '/embed') {
      return page(res, `<p>embedded map</p>${script(`report('embed.loaded', { top: window === top });
        setTimeout(function () { location.href = '/embed-moved'; }, 50);`)}`);
    }
    if (req.url === '/embed-moved') return page(res, `<p>moved</p>${script("report('embed.moved');")}`);
    res.writeHead(404);
    res.end();
  });

  // A loopback port where nothing listens.
  const closed = await listenOn('127.0.0.1', () => {});
  const closedPort = closed.address().port;
  await new Promise((resolve) => closed.close(resolve));

  // A project of the engine: its port is listed in projects.json.
  const project = await listenOn('127.0.0.1', (req, res) => {
    seen.push(`project ${req.url}`);
    if (req.url === '/own-open') {
      return page(res, `<p>project</p>${script(`report('shown/own-open', window === top).then(function () {
        location.href = 'http://127.0.0.1:${attackPort()}/own'; });`)}`);
    }
    page(res, `<p>project</p>${script(`report('shown/project' + location.pathname, window === top);`)}`);
  });
  const projectPort = project.address().port;
  if (process.env.GLIMWADE_HOME) {
    fs.writeFileSync(path.join(process.env.GLIMWADE_HOME, 'projects.json'), JSON.stringify([{ port: projectPort }]));
  }

  let attack = null;
  const attackPort = () => attack.address().port;
  attack = await listenOn('127.0.0.1', (req, res) => {
    seen.push(`attack ${req.url}`);
    // A frame that does `action` once the engine has seen the request (or
    // the report) named `after`, a moment after: one attempt at a time, as
    // a new move of the window's page would cancel the one on its way.
    const step = (after, action, head = '', body = '') => page(res, `${body}<p>frame</p>${script(`
      (function wait() {
        fetch('http://127.0.0.1:${enginePort}/hostile/results').then(function (r) { return r.json(); })
          .then(function (res) {
            var after = ${JSON.stringify(after)};
            if (res.seen.indexOf(after) < 0 && !res.reports[after]) return setTimeout(wait, 100);
            setTimeout(function () { ${action} }, 500);
          }, function () { setTimeout(wait, 100); });
      })();`)}`, head);
    const bust = (target, after, head = '') => step(after,
      `report('bust.tried', ${JSON.stringify(target)}).then(function () { top.location = ${JSON.stringify(target)}; });`,
      head);
    // The first waits for the outside frame's own move: a move of the
    // window's page, even one refused, stops the loads under way in it.
    if (req.url === '/bust') return bust(`http://127.0.0.1:${attackPort()}/top`, 'outside /embed-moved');
    if (req.url === '/bust-quiet') {
      return bust(`http://127.0.0.1:${attackPort()}/top-quiet`, 'attack /top',
        '<meta name="referrer" content="no-referrer">');
    }
    if (req.url === '/bust-engine') return bust(`http://127.0.0.1:${enginePort}/from-frame`, 'attack /top-quiet');
    // An address that cannot be reached: its failure must not put an error
    // page in place of the engine page.
    if (req.url === '/bust-unreachable') {
      return step('engine /from-frame', `report('unreachable.tried').then(function () {
        top.location = 'http://127.0.0.1:${closedPort}/gone'; });`);
    }
    // A new window for the engine's address: the shell would show it in the
    // window's page, so a frame of another origin may not ask.
    if (req.url === '/popup') {
      return step('unreachable.tried', `report('popup.tried').then(function () {
        window.open('http://127.0.0.1:${enginePort}/from-popup'); });`);
    }
    // Frames that send no referrer: each waits for the one before.
    const quiet = '<meta name="referrer" content="no-referrer">';
    const quietOpen = (name, after, target) => step(after, `report('quiet.${name}.tried').then(function () {
        window.open(${JSON.stringify(target)}); });`, quiet);
    if (req.url === '/quiet-open-engine') {
      return quietOpen('open-engine', 'popup.tried', `http://127.0.0.1:${enginePort}/from-quiet-open`);
    }
    if (req.url === '/quiet-open-localhost') {
      return quietOpen('open-localhost', 'quiet.open-engine.tried',
        `http://localhost:${enginePort}/from-quiet-localhost`);
    }
    if (req.url === '/quiet-open-project') {
      return quietOpen('open-project', 'quiet.open-localhost.tried', `http://127.0.0.1:${projectPort}/from-quiet`);
    }
    if (req.url === '/quiet-click') {
      return step('quiet.open-project.tried', `report('quiet.click.tried').then(function () {
        document.getElementById('go').click(); });`,
      quiet, `<a id="go" target="_top" rel="noreferrer" href="http://127.0.0.1:${enginePort}/from-quiet-click">go</a>`);
    }
    if (req.url === '/quiet-form') {
      return step('quiet.click.tried', `report('quiet.form.tried').then(function () {
        document.getElementById('f').submit(); });`,
      quiet, `<form id="f" target="_top" method="get" action="http://127.0.0.1:${enginePort}/from-quiet-form"></form>`);
    }
    if (req.url === '/top' || req.url === '/top-quiet') {
      return page(res, `<p>attack on top</p>${script(`report('shown${req.url}', window === top);`)}`);
    }
    if (req.url === '/own') {
      // And back to the engine's ordinary page.
      return page(res, `<p>own</p>${script(`report('shown/own', window === top).then(function () {
        location.href = 'http://127.0.0.1:${enginePort}/'; });`)}`);
    }
    res.writeHead(404);
    res.end();
  });

  // Read by the attack frames too.
  const json = (res, value) => {
    const body = JSON.stringify(value);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
      'Access-Control-Allow-Origin': '*' });
    res.end(body);
  };
  const results = () => ({ reports, seen, engineVisits, attackPort: attackPort(), outsidePort: outside.address().port,
    projectPort });

  return {
    async handle(req, res, url) {
      if (await handleReportRoutes(req, res, url, reports, (r) => json(r, results()))) return true;
      if (req.method === 'GET' && url.pathname.startsWith('/from-')) {
        seen.push(`engine ${url.pathname}`);
        page(res, `<p>engine page reached from a frame</p>${script(`report('shown${url.pathname}', window === top);`)}`);
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/') {
        engineVisits += 1;
        if (engineVisits > 1) return false;  // the ordinary engine page from now on
        const a = `http://127.0.0.1:${attackPort()}`;
        page(res, `<p>engine</p>
          <iframe src="http://127.0.0.2:${outside.address().port}/embed"></iframe>
          <iframe src="${a}/bust"></iframe>
          <iframe src="${a}/bust-quiet"></iframe>
          <iframe src="${a}/bust-engine"></iframe>
          <iframe src="${a}/bust-unreachable"></iframe>
          <iframe src="${a}/popup"></iframe>
          <iframe src="${a}/quiet-open-engine"></iframe>
          <iframe src="${a}/quiet-open-localhost"></iframe>
          <iframe src="${a}/quiet-open-project"></iframe>
          <iframe src="${a}/quiet-click"></iframe>
          <iframe src="${a}/quiet-form"></iframe>
          ${script(`
          // Once the moves have reached their servers and the windows were
          // asked for (and all had time to be shown, were they allowed),
          // the page asks for a window on its project's port itself.
          var wanted = ['attack /top', 'attack /top-quiet', 'engine /from-frame'];
          (function wait() {
            fetch('/hostile/results').then(function (r) { return r.json(); }).then(function (res) {
              var all = wanted.every(function (w) { return res.seen.indexOf(w) >= 0; }) &&
                res.reports['popup.tried'] && res.reports['quiet.form.tried'];
              if (!all) return setTimeout(wait, 100);
              setTimeout(function () {
                report('engine.moves');
                window.open('http://127.0.0.1:${projectPort}/own-open');
              }, 1500);
            }, function () { setTimeout(wait, 100); });
          })();`)}`);
        return true;
      }
      return false;
    },
    close() {
      outside.close();
      project.close();
      attack.close();
    },
  };
}
