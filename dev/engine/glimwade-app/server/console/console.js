// The stand-in engine's console (see console.mjs). Each button calls one
// command of the shell and shows its answer as it came; every answer is
// also recorded on the stand-in (/api/test/record: "console.status",
// "console.answer") together with where the buttons and links are
// ("console.layout"), so a test can act on the page as a person would.
(function () {
  'use strict';
  var host = window.glimwadeHost;
  var CLIENTS = ['claude-desktop', 'claude-code', 'codex', 'cursor'];
  function $(id) { return document.getElementById(id); }

  // Records reach the stand-in in the order they were made. The page's
  // other test scripts use the same recorder (window.glimwadeStandIn).
  var queue = Promise.resolve();
  function record(hook, args) {
    var body = JSON.stringify({ hook: hook, args: args || [] });
    queue = queue.then(function () {
      return fetch('/api/test/record', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body })
        .catch(function () {});
    });
  }

  window.glimwadeStandIn = Object.freeze({ record: record });

  function call(command, args) {
    if (!host) return Promise.reject('no page API: this page is not shown in the GlimWade window');
    return host.invoke(command, args || {});
  }

  // Runs a command for a button: the button waits, the answer is shown in
  // `out` through `describe` (an error as it came) and recorded.
  function act(button, out, command, args, describe) {
    button.disabled = true;
    out.classList.remove('bad');
    out.textContent = command + '…';
    return call(command, args).then(function (value) {
      record('console.answer', [{ command: command, args: args || {}, ok: value === undefined ? null : value }]);
      out.textContent = describe(value);
      return value;
    }, function (error) {
      record('console.answer', [{ command: command, args: args || {}, error: String(error) }]);
      out.classList.add('bad');
      out.textContent = command + ': ' + error;
    }).then(function (value) {
      button.disabled = false;
      return value;
    });
  }

  function text(value, none) { return value === null || value === undefined || value === '' ? none : String(value); }

  function layout() {
    var rects = {};
    var nodes = document.querySelectorAll('button[id], a[id]');
    for (var i = 0; i < nodes.length; i++) {
      var r = nodes[i].getBoundingClientRect();
      rects[nodes[i].id] = [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
    }
    record('console.layout', [{ inner: [window.innerWidth, window.innerHeight], rects: rects }]);
  }
  var layoutTimer = 0;
  function layoutSoon() {
    clearTimeout(layoutTimer);
    layoutTimer = setTimeout(function () { document.fonts.ready.then(layout); }, 50);
  }
  window.addEventListener('resize', layoutSoon);

  // ---- the shell's status ----------------------------------------------------

  function showStatus(s) {
    $('f-version').textContent = s.version;
    var engine = s.engine || {};
    $('f-engine').textContent = engine.running ? 'running at ' + engine.url : 'not running';
    $('f-log').textContent = text(engine.log, '–');
    $('f-root').textContent = s.runtimeError ? 'not found: ' + s.runtimeError : text(s.appRoot, '–');
    $('f-node').textContent = text(s.node, '–');
    $('f-runs').textContent = s.runsFrom ? s.runsFrom : 'its own folder' + (s.canMove ? '' : ' (it cannot be moved from here)');
    $('f-updates').textContent = !s.updateFeed ? 'this build has no update feed'
      : s.updateAvailable ? 'GlimWade ' + s.updateAvailable + ' is available' : 'no newer version found so far';
    $('mcp-home').textContent = 'Their settings are looked for under ' + s.configHome +
      (s.sandboxedConfig ? ' (a folder of its own, not your home).' : '.');
    showClients(s.mcp || []);
    layoutSoon();
  }

  function refreshStatus() {
    return call('status', {}).then(function (s) {
      record('console.status', [s]);
      showStatus(s);
      $('status-msg').textContent = '';
      return s;
    }, function (e) {
      $('status-msg').classList.add('bad');
      $('status-msg').textContent = 'status: ' + e;
    });
  }

  // The project folder is the engine's own: the shell's status does not
  // carry it.
  function refreshProject() {
    fetch('/api/state').then(function (r) { return r.json(); }).then(function (st) {
      $('f-project').textContent = text(st.root, '–');
      layoutSoon();
    }, function () { $('f-project').textContent = '–'; });
  }

  // ---- AI clients -------------------------------------------------------------

  function clientState(m) {
    if (m.error) return { text: 'cannot read its settings: ' + m.error, kind: 'bad' };
    if (m.ours) return { text: 'connected', kind: 'on' };
    return { text: 'not connected', kind: '' };
  }

  function showClients(list) {
    var box = $('clients');
    box.textContent = '';
    var byName = {};
    list.forEach(function (m) { byName[m.client] = m; });
    CLIENTS.forEach(function (name) {
      var m = byName[name] || { client: name };
      var state = clientState(m);
      var row = document.createElement('div');
      row.className = 'client';
      row.id = 'client-' + name;
      var label = document.createElement('div');
      var strong = document.createElement('span');
      strong.className = 'name';
      strong.textContent = name + ' ';
      var st = document.createElement('span');
      st.className = 'state ' + state.kind;
      st.textContent = state.text;
      label.append(strong, st);
      var buttons = document.createElement('div');
      buttons.className = 'row';
      [['connect', 'Connect', 'mcp_connect'], ['disconnect', 'Disconnect', 'mcp_disconnect']].forEach(function (b) {
        var button = document.createElement('button');
        button.type = 'button';
        button.id = b[0] + '-' + name;
        button.textContent = b[1];
        button.setAttribute('aria-label', b[1] + ' ' + name);
        button.addEventListener('click', function () {
          act(button, $('mcp-msg'), b[2], { client: name }, function (v) {
            if (b[2] === 'mcp_connect') return name + ' connected: its settings are in ' + v + '.';
            return v ? name + ' disconnected.' : name + ' was not connected.';
          }).then(refreshStatus);
        });
        buttons.append(button);
      });
      var where = document.createElement('div');
      where.className = 'where small mono';
      where.textContent = text(m.path, '') + (m.lastUsed ? ' · last used ' + m.lastUsed : '');
      row.append(label, buttons, where);
      box.append(row);
    });
  }

  // ---- the screenshot browser -------------------------------------------------

  var PHASES = {
    idle: 'idle: not prepared yet',
    checking: 'checking…',
    downloading: 'downloading…',
    ready: 'ready',
    failed: 'failed'
  };
  function showBrowser(b) {
    if (!b) return;
    $('b-phase').textContent = (PHASES[b.phase] || text(b.phase, '–')) + (b.error ? ': ' + b.error : '');
    $('b-version').textContent = text(b.version, '–');
    if (b.progress) $('b-progress').textContent = b.progress;
  }

  // ---- start ------------------------------------------------------------------

  $('btn-refresh').addEventListener('click', function () { refreshStatus(); refreshProject(); });
  $('btn-prepare').addEventListener('click', function (e) {
    act(e.currentTarget, $('browser-msg'), 'browser_prepare', {}, function (b) {
      showBrowser(b);
      return 'Preparation asked for; the phase above follows it.';
    });
  });
  $('btn-cancel').addEventListener('click', function (e) {
    act(e.currentTarget, $('browser-msg'), 'cancel_browser_download', {}, function (v) {
      return v ? 'The download was cancelled.' : 'No download was under way.';
    });
  });
  var UPDATE_STATES = {
    off: 'Update checks are off in Settings.',
    not_configured: 'This build has no update feed.',
    up_to_date: 'GlimWade is up to date.',
    not_published: 'No release has been published yet.',
    offline: 'The update feed could not be reached.'
  };
  $('btn-update').addEventListener('click', function (e) {
    act(e.currentTarget, $('more-msg'), 'check_update', {}, function (u) {
      if (!u) return 'No answer.';
      if (u.state === 'available') return 'GlimWade ' + u.version + ' is available.';
      if (u.state === 'failed') return 'The check failed: ' + u.error;
      return UPDATE_STATES[u.state] || String(u.state);
    }).then(refreshStatus);
  });
  $('btn-export').addEventListener('click', function (e) {
    act(e.currentTarget, $('more-msg'), 'show_export_folder', {}, function () {
      return 'The file manager was asked to show the export folder.';
    });
  });

  showClients([]);
  refreshProject();
  if (!host) {
    $('status-msg').classList.add('bad');
    $('status-msg').textContent = 'No page API: this page is not shown in the GlimWade window.';
    layoutSoon();
    return;
  }
  refreshStatus();
  host.listen('browser-status', function (e) { showBrowser(e.payload); }).then(null, function () {});
  host.listen('chromium-progress', function (e) {
    $('b-progress').textContent = text(e.payload, '–');
  }).then(null, function () {});
  call('browser_status', {}).then(showBrowser, function (e) { $('b-phase').textContent = 'browser_status: ' + e; });
})();
