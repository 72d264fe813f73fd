// The setup page (a small first version): shows the stored choices and
// starts the engine on a button press.
(function () {
  'use strict';
  var host = window.glimwadeHost;
  if (!host || typeof host.invoke !== 'function') return;
  var invoke = host.invoke;
  function $(id) { return document.getElementById(id); }
  function text(e) { return e && e.message ? e.message : String(e); }

  function boot() {
    $('setup').hidden = false;
    invoke('get_privacy', {}).then(function (p) {
      $('privacy-line').textContent = p && p.chosen ? 'Privacy choices saved.' : 'Privacy choices not made yet.';
    }, function (e) { console.error('get_privacy', text(e)); });
    invoke('get_project', {}).then(function (p) {
      $('project-line').textContent = p && p.path ? 'Project: ' + p.path : '';
    }, function (e) { console.error('get_project', text(e)); });
  }

  $('btn-start').addEventListener('click', function () {
    var btn = $('btn-start');
    btn.disabled = true;
    $('start-msg').textContent = 'Starting…';
    invoke('start_engine', {}).then(function () {
      $('start-msg').textContent = '';
    }, function (e) {
      $('start-msg').textContent = text(e);
    }).then(function () { btn.disabled = false; });
  });

  boot();
})();
