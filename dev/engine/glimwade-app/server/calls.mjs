// Calls scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=calls), for
// the shell's attack tests. The engine page moves to a page of a project the
// engine lists, which holds the page API's rights and misuses them:
// - command names with a NUL character ("status\u0000"), which must be
//   refused like any name that is not in the table;
// - a flood of folder dialogs: one is shown, every other call while it is
//   open answers null at once, and the window's other calls still get their
//   answers. The page then moves back to the engine's ordinary page while
//   its dialog stays open (the test closes it).
// Every page reports what it sees (GET /hostile/results).
import http from 'node:http';
import { handleProjectRoutes, handleReportRoutes } from './scenario_reports.mjs';

export const kDialogTitle = 'Project dialog';

function page(res, body) {
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>GlimWade</title></head><body>${body}</body></html>`;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
  res.end(html);
}

export async function callsScenario({ enginePort }) {
  const reports = {};
  const visits = { engine: 0 };

  const project = await new Promise((resolve, reject) => {
    const server = http.createServer((req, res) => {
      page(res, `<p>project</p><script>
      var ENGINE = 'http://127.0.0.1:${enginePort}';
      function report(kind, value) {
        return fetch(ENGINE + '/hostile/report', { method: 'POST', mode: 'no-cors', keepalive: true,
          body: JSON.stringify({ kind: kind, value: value === undefined ? true : value }) }).catch(function () {});
      }
      function call(cmd, args) {
        return window.glimwadeHost.invoke(cmd, args || {}).then(function (v) { return { ok: true, value: v }; },
          function (e) { return { ok: false, error: String(e) }; });
      }
      // The call's answer, or 'waiting' when none came within ms.
      function within(ms, p) {
        return Promise.race([p, new Promise(function (r) { setTimeout(function () { r('waiting'); }, ms); })]);
      }
      (async function () {
        await report('nul.status', await call('status\\u0000'));
        await report('nul.person_key', await call('person_key\\u0000anything'));
        var title = ${JSON.stringify(kDialogTitle)};
        call('pick_folder', { title: title });  // shown, and left open
        await new Promise(function (r) { setTimeout(r, 2000); });  // the dialog is on its way
        // One after another, more than the window has call slots; the
        // first that gets no answer ends the flood.
        var more = { answered: 0, nulls: 0, errors: [] };
        for (var i = 0; i < 40; i++) {
          var a = await within(5000, call('pick_folder', { title: title }));
          if (a === 'waiting') break;
          more.answered += 1;
          if (a.ok && a.value === null) more.nulls += 1;
          if (!a.ok) more.errors.push(a.error);
        }
        await report('dialog.more', more);
        var status = await call('status');
        await report('dialog.status', { ok: status.ok, error: status.error });
        await report('dialog.open');
        location.href = ENGINE + '/';
      })();
      </script>`);
    });
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
  const projectPort = project.address().port;

  const json = (res, value) => {
    const body = JSON.stringify(value);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };

  return {
    async handle(req, res, url) {
      if (await handleReportRoutes(req, res, url, reports,
        (r) => json(r, { reports, engineVisits: visits.engine, projectPort }))) return true;
      return handleProjectRoutes(req, res, url, projectPort, visits);
    },
    close() {
      project.close();
    },
  };
}
