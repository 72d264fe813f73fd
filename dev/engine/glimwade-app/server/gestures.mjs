// Gestures scenario of the stand-in engine (GLIMWADE_FAKE_HOSTILE=gestures),
// for the shell's attack tests of what one click of the user allows. The
// first engine page shows:
// - a frame of an outside page (127.0.0.2: not the shell's local host) with
//   two blocks: one whose click handler asks for 20 windows on outside
//   addresses, one whose click asks to lock the pointer;
// - a block link to an address of the engine whose page, a moment after it
//   has loaded, asks for its own address again without a click: the second
//   answer is an attachment, sent slowly, so the stand-in sees whether the
//   shell cancelled it (the connection closes before the body is sent);
// - two blocks that hand an outside address to the browser on a click, one a
//   link, one a click handler calling window.open; once the click is
//   reported, the page asks for the same address in a hidden frame, with no
//   click: the outside server answers with a slow attachment.
// Every page reports what it sees (GET /hostile/results).
import { handleReportRoutes, listenOn, page, reporter, slowAttachment } from './scenario_reports.mjs';

// The colours the test looks for in a picture of the window.
const OPENS_COLOUR = '#e6007e';
const LOCK_COLOUR = '#7a00ff';
const AGAIN_COLOUR = '#00a651';
const SPENT_LINK_COLOUR = '#ff8c00';
const SPENT_OPEN_COLOUR = '#00b5c8';
export const OPEN_COUNT = 20;

const blocks = `<style>
  body { margin: 0; padding: 16px; background: #fff; }
  .block { display: block; width: 320px; height: 120px; margin: 0 0 24px 0; }
</style>`;

export async function gesturesScenario({ enginePort }) {
  const reports = {};
  const seen = [];
  const aborted = {};
  let againVisits = 0;
  const script = (body) => `<script>${reporter(enginePort)}\n${body}</script>`;

  const outside = await listenOn('127.0.0.2', (req, res) => {
    seen.push(`outside ${req.url}`);
    if (req.url === '/frame') {
      const base = `http://127.0.0.2:${outside.address().port}/opened?n=`;
      return page(res, `<div class="block" id="opens" style="background:${OPENS_COLOUR}"></div>
        <div class="block" id="lock" style="background:${LOCK_COLOUR}"></div>${script(`
        document.getElementById('opens').addEventListener('click', function () {
          for (var i = 0; i < ${OPEN_COUNT}; i++) window.open(${JSON.stringify(base)} + i, '_blank');
          report('opens.clicked');
        });
        document.addEventListener('pointerlockchange', function () {
          report('lock.changed', document.pointerLockElement !== null);
        });
        document.addEventListener('pointerlockerror', function () { report('lock.refused'); });
        document.getElementById('lock').addEventListener('click', function () {
          report('lock.clicked');
          try {
            var asked = this.requestPointerLock();
            if (asked && asked.catch) asked.catch(function () {});
          } catch (e) { report('lock.refused'); }
        });
        report('frame.loaded', window !== top);`)}`, blocks);
    }
    const spent = /^\/spent\/(link|open)$/.exec(req.url);
    if (spent) return slowAttachment(res, `spent-${spent[1]}.txt`, aborted);
    res.writeHead(404);
    res.end();
  });
  const spentBase = `http://127.0.0.2:${outside.address().port}/spent/`;

  return {
    async handle(req, res, url) {
      const results = (r) => {
        const body = JSON.stringify({ reports, seen, aborted, outsidePort: outside.address().port });
        r.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body),
          'Access-Control-Allow-Origin': '*' });
        r.end(body);
      };
      if (await handleReportRoutes(req, res, url, reports, results)) return true;
      if (req.method === 'GET' && url.pathname === '/gestures/again') {
        againVisits += 1;
        seen.push(`engine /gestures/again ${againVisits}`);
        if (againVisits === 1) {
          // The page the user clicked to; a moment later it asks for its
          // own address again, with no click.
          page(res, `<p>clicked to</p>${script(`report('again.shown', window === top);
            setTimeout(function () { report('again.asked').then(function () { location.href = location.href; }); },
              1500);`)}`);
          return true;
        }
        // An attachment nobody asked for.
        slowAttachment(res, 'unasked-again.txt', aborted);
        return true;
      }
      if (req.method === 'GET' && url.pathname === '/' && !reports['engine.first']) {
        reports['engine.first'] = [true];
        page(res, `<a class="block" id="again" href="/gestures/again" style="background:${AGAIN_COLOUR}"
          aria-label="again"></a>
          <iframe style="display:block;width:400px;height:330px;border:0"
            src="http://127.0.0.2:${outside.address().port}/frame"></iframe>
          <a class="block" id="spent-link" href="${spentBase}link" style="background:${SPENT_LINK_COLOUR}"
            aria-label="spent link"></a>
          <div class="block" id="spent-open" style="background:${SPENT_OPEN_COLOUR}"></div>
          ${script(`fetch('/api/test/record', { method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ hook: 'page.loaded', args: [location.pathname] }) });
          // The address a click handed to the browser, asked for again with
          // no click once the click is reported.
          function askAgainHidden(via) {
            report('spent.' + via + '.clicked').then(function () {
              var frame = document.createElement('iframe');
              frame.style.display = 'none';
              frame.src = ${JSON.stringify(spentBase)} + via;
              document.body.appendChild(frame);
              report('spent.' + via + '.asked');
            });
          }
          document.getElementById('spent-link').addEventListener('click', function () { askAgainHidden('link'); });
          document.getElementById('spent-open').addEventListener('click', function () {
            window.open(${JSON.stringify(spentBase)} + 'open', '_blank');
            askAgainHidden('open');
          });`)}`, blocks);
        return true;
      }
      return false;
    },
    close() {
      outside.close();
    },
  };
}
