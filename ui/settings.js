// The Settings page (a small first version): shows the version and closes
// its window on Escape.
(function () {
  'use strict';
  var host = window.glimwadeHost;
  if (!host || typeof host.invoke !== 'function') return;
  function $(id) { return document.getElementById(id); }

  host.invoke('status', {}).then(function (s) {
    $('version').textContent = s && s.version ? s.version : '';
  }, function (e) {
    console.error('status', e && e.message ? e.message : String(e));
    $('settings-msg').textContent = 'Could not read the status.';
  });

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape' || ev.defaultPrevented) return;
    if (typeof host.closeWindow === 'function') host.closeWindow().catch(function () {});
  });
})();
