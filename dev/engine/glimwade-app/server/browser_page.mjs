// The stand-in engine page's screenshot-browser part, on when
// GLIMWADE_FAKE_PAGE_BROWSER is set. The page listens to "browser-status"
// and "chromium-progress" and records every event (in order, through
// /api/test/record, with the console's recorder). Once the preparation
// that the engine start began has settled it records "browser.settled" and waits for the test: a recorded
// "test.prepare" makes it call browser_prepare, a recorded "test.install"
// makes it call install_chromium and cancel that download at its first
// progress line. Every answer is recorded under the command's name.
export function browserPageScript() {
  if (!process.env.GLIMWADE_FAKE_PAGE_BROWSER) return '';
  return `<script>
(function () {
  var host = window.glimwadeHost;
  if (!host) return;
  // The console's recorder (console/console.js), which keeps the order.
  var record = window.glimwadeStandIn.record;
  function call(command) {
    return host.invoke(command, {}).then(function (v) { record(command, [{ ok: true, value: v }]); return v; },
      function (e) { record(command, [{ ok: false, error: String(e) }]); });
  }
  function waitFor(hook, then) {
    fetch('/api/test/calls').then(function (r) { return r.json(); }).then(function (j) {
      if (j.calls.some(function (c) { return c.hook === hook; })) then(); else setTimeout(function () { waitFor(hook, then); }, 100);
    }, function () { setTimeout(function () { waitFor(hook, then); }, 100); });
  }
  var installing = false, canceled = false;
  host.listen('browser-status', function (e) { record('event:browser-status', [e.payload]); })
    .then(function () {
      return host.listen('chromium-progress', function (e) {
        record('event:chromium-progress', [e.payload]);
        if (installing && !canceled) { canceled = true; call('cancel_browser_download'); }
      });
    })
    .then(function settle() {
      return host.invoke('browser_status', {}).then(function (s) {
        if (s.phase === 'checking' || s.phase === 'downloading') {
          return new Promise(function (r) { setTimeout(r, 100); }).then(settle);
        }
        record('browser.settled', [s]);
      });
    })
    .then(function () {
      waitFor('test.prepare', function () {
        call('browser_prepare');
        waitFor('test.install', function () { installing = true; call('install_chromium'); });
      });
    }, function (e) { record('browser.error', [String(e)]); });
})();
</script>`;
}
