// The Settings page: the two privacy switches, the update check and
// install with its progress, and the About pane, in three panes behind a
// vertical tab list. The shell says which pane to open through
// window.__GLIMWADE_SETTINGS_OPEN (a new window) or glimwadeSettings.open
// (an open one); Escape closes the window. Nothing is kept between windows.
(function () {
  'use strict';
  // Without the page API's invoke the page stops here: no hook, no pane.
  var host = window.glimwadeHost;
  var invoke = host.invoke;
  if (typeof invoke !== 'function') throw new TypeError('the page API offers no invoke');

  var PANES = ['privacy', 'updates', 'about'];
  // One version pattern for the whole shell (the setup page uses it too).
  var VERSION = /^\d+\.\d+\.\d+[\w.+-]{0,24}$/;
  var DOWNLOAD_PAGE = 'https://glimwade.app/download/';
  var STATES = ['idle', 'checking', 'off', 'not_configured', 'up_to_date', 'not_published', 'available', 'offline', 'failed'];
  var SAVED = {
    updates: ['Saved. GlimWade no longer checks for updates.', 'Saved. GlimWade checks for updates once a day.'],
    usage: ['Saved. What was counted is deleted, here and on our server.', 'Saved. GlimWade counts its use once a day, never your work.']
  };
  var GET_TEXT = 'GlimWade downloads it, checks its signature and restarts. Your projects stay as they are.';

  var pane = 'privacy';
  var privacy = { chosen: false, updates: true, usage: true };
  var status = { version: '', updateFeed: true, updateAvailable: null };
  var lastCheck = 'idle', checking = false, installing = false;

  function $(id) { return document.getElementById(id); }
  function text(e) { return e && e.message ? String(e.message) : String(e); }
  function logError(cmd, e) { console.error(cmd, text(e)); }
  function MB(bytes) {
    var mb = bytes / 1048576;
    return bytes < 10485760 ? mb.toFixed(1) : String(Math.round(mb));
  }
  function linkButton(label, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'link';
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }

  // Focus without the outline until the keyboard is used.
  document.addEventListener('keydown', function () {
    var q = document.querySelectorAll('.quiet-focus');
    for (var i = 0; i < q.length; i++) q[i].classList.remove('quiet-focus');
  }, true);
  document.addEventListener('focusout', function (e) {
    if (e.target && e.target.classList) e.target.classList.remove('quiet-focus', 'shown-focus');
  }, true);

  // ---- panes ---------------------------------------------------------------
  function select(name, focus, visible) {
    if (PANES.indexOf(name) < 0) name = 'privacy';
    PANES.forEach(function (p) {
      var tab = $('tab-' + p), on = p === name;
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
      $('pane-' + p).hidden = !on;
    });
    pane = name;
    if (focus) {
      var t = $('tab-' + name);
      // A focus moved after a click would not count as visible to the
      // browser: the class shows the outline for such a request too.
      t.classList.toggle('quiet-focus', !visible);
      t.classList.toggle('shown-focus', !!visible);
      t.focus();
    }
  }

  PANES.forEach(function (p) {
    $('tab-' + p).addEventListener('click', function () { select(p, false); });
  });

  document.querySelector('.set-tabs').addEventListener('keydown', function (ev) {
    var i = PANES.indexOf(pane), next = null;
    if (ev.key === 'ArrowDown') next = PANES[(i + 1) % PANES.length];
    else if (ev.key === 'ArrowUp') next = PANES[(i + PANES.length - 1) % PANES.length];
    else if (ev.key === 'Home') next = PANES[0];
    else if (ev.key === 'End') next = PANES[PANES.length - 1];
    if (!next) return;
    ev.preventDefault();
    select(next, true, true);
  });

  function open(section, check) {
    select(section ? section : pane, true, false);
    if (check === true) {
      select('updates', true, false);
      runCheck();
    }
  }

  // ---- privacy -------------------------------------------------------------
  function paintPrivacy() {
    $('set-updates').checked = privacy.updates === true;
    $('set-usage').checked = privacy.usage === true;
    paintFoot();
  }

  function paintFoot() {
    var t;
    if (status.updateFeed === false) t = 'Updates will be offered here once this build has an update address.';
    else if (privacy.updates === true) t = 'GlimWade also checks once a day when it starts.';
    else t = 'Automatic checks are off. Check now asks only when you press it, and only with Check for updates on.';
    $('upd-foot').textContent = t;
  }

  function flip(key) {
    var input = $('set-' + key), on = input.checked;
    input.disabled = true;
    $('privacy-msg').textContent = '';
    var args = {};
    args[key] = on;
    invoke('set_privacy', args).then(function (answer) {
      if (answer && typeof answer === 'object') privacy = answer;
      $('privacy-msg').textContent = SAVED[key][on ? 1 : 0];
      if (key === 'updates') {
        if (on) invoke('start_update_check', {}).then(null, function () {});
        if (lastCheck === 'off') paintCheck({ state: 'idle' });
      }
    }, function (e) {
      logError('set_privacy', e);
      $('privacy-msg').textContent = 'Could not save that. Try again.';
    }).then(function () {
      paintPrivacy();
      input.disabled = false;
      input.focus();
    });
  }

  $('set-updates').addEventListener('change', function () { flip('updates'); });
  $('set-usage').addEventListener('change', function () { flip('usage'); });

  // ---- updates -------------------------------------------------------------
  function paintCheck(obj) {
    var st = obj && STATES.indexOf(obj.state) >= 0 ? obj.state : 'failed';
    var offered = st === 'available' ? String(obj.version === undefined || obj.version === null ? '' : obj.version) : '';
    if (st === 'available' && !VERSION.test(offered)) st = 'failed';
    lastCheck = st;
    $('upd-row').setAttribute('data-state', st);
    var installed = status.version;
    var head, line = '';
    switch (st) {
      case 'idle': head = 'Not checked yet.'; break;
      case 'checking': head = 'Checking\u2026'; break;
      case 'off': head = 'Check for updates is off.'; break;
      case 'not_configured':
        head = 'Nothing to check in this build.';
        line = 'This version of GlimWade has no update address built in, so nothing is sent.';
        break;
      case 'up_to_date':
        head = 'GlimWade is up to date.';
        line = installed ? 'You have the latest version, ' + installed + '.' : 'You have the latest version.';
        break;
      case 'not_published': head = 'No newer version yet.'; line = 'You have the latest published version.'; break;
      case 'available':
        head = 'GlimWade ' + offered + ' is available.';
        line = installed ? 'You have ' + installed + '.' : 'You have an older version.';
        break;
      case 'offline':
        head = 'You\u2019re offline.';
        line = 'GlimWade works fine without a connection. Check again once you are back online.';
        break;
      default: head = 'The check did not work.'; line = 'Try again later. Nothing on your computer changed.';
    }
    $('upd-head').textContent = head;
    var lineEl = $('upd-text');
    lineEl.textContent = line;
    if (st === 'off') {
      lineEl.textContent = 'Nothing was sent. ';
      lineEl.appendChild(linkButton('Turn it on in Privacy', function () { select('privacy', true, true); }));
    }
    var avail = st === 'available';
    var notes = avail && typeof obj.notes === 'string' ? obj.notes.trim() : '';
    $('upd-get').hidden = !avail;
    $('upd-notes').textContent = notes ? notes.slice(0, 1200) : '';
    $('upd-notes-wrap').hidden = !notes;
    $('tab-updates-dot').hidden = !avail;
    $('btn-check').classList.toggle('primary', !avail);
    paintFoot();
  }

  function runCheck() {
    if (checking) return;
    checking = true;
    $('btn-check').disabled = true;
    paintCheck({ state: 'checking' });
    invoke('check_update', {}).then(function (a) { paintCheck(a); }, function (e) {
      logError('check_update', e);
      paintCheck({ state: 'failed' });
    }).then(function () {
      $('btn-check').disabled = false;
      checking = false;
    });
  }
  $('btn-check').addEventListener('click', runCheck);

  function installUpdate() {
    if (installing) return;
    installing = true;
    var get = $('btn-get'), chk = $('btn-check'), getText = $('upd-get-text'), stop = null;
    get.disabled = true;
    chk.disabled = true;
    get.textContent = 'Downloading\u2026';
    getText.textContent = 'Keep GlimWade open. It restarts by itself when the update is in place.';
    // The button's label changes with every event; the spoken line only at
    // each quarter, like the browser download on the setup page.
    var said = '';
    function say(t) {
      if (t === said) return;
      said = t;
      $('upd-say').textContent = t;
    }
    say('Downloading the update\u2026');
    function onProgress(ev) {
      var p = ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {};
      var got = typeof p.got === 'number' ? p.got : 0;
      var total = typeof p.total === 'number' ? p.total : 0;
      if (total && got >= total) {
        get.textContent = 'Installing\u2026';
        say('Installing the update\u2026');
      } else if (total) {
        get.textContent = 'Downloading\u2026 ' + Math.min(100, Math.floor(got / total * 100 + 0.5)) + '%';
        say('Downloading the update: ' + Math.floor(got / total * 4) * 25 + '%');
      } else {
        get.textContent = 'Downloading\u2026 ' + MB(got) + ' MB';
      }
    }
    var listening = Promise.resolve(null);
    if (typeof host.listen === 'function') {
      try {
        listening = Promise.resolve(host.listen('update-progress', onProgress)).then(function (f) {
          return typeof f === 'function' ? f : null;
        }, function () { return null; });
      } catch (_) { listening = Promise.resolve(null); }
    }
    listening.then(function (unlisten) {
      stop = unlisten;
      return invoke('install_update', {});
    }).then(function () {
      get.textContent = 'Restarting\u2026';
    }, function (e) {
      logError('install_update', e);
      get.textContent = 'Update now';
      get.disabled = false;
      chk.disabled = false;
      say('The update did not finish. Nothing changed.');
      getText.textContent = 'The update did not finish. Nothing changed. Try again, or ';
      getText.appendChild(linkButton('get it from the download page', function () { location.href = DOWNLOAD_PAGE; }));
      getText.appendChild(document.createTextNode('.'));
    }).then(function () {
      if (stop) { try { Promise.resolve(stop()).then(null, function () {}); } catch (_) { /* gone */ } }
      installing = false;
    });
  }
  $('btn-get').addEventListener('click', installUpdate);

  // ---- closing -------------------------------------------------------------
  window.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape' || ev.defaultPrevented) return;
    if (typeof host.closeWindow !== 'function') return;
    try { Promise.resolve(host.closeWindow()).then(null, function () {}); } catch (_) { /* stays open */ }
  });

  // ---- start ---------------------------------------------------------------
  window.glimwadeSettings = { open: open };

  function boot() {
    var req = window.__GLIMWADE_SETTINGS_OPEN;
    if (!req || typeof req !== 'object') req = {};
    var first = PANES.indexOf(req.section) >= 0 ? req.section : null;
    if (!first) {
      var f = /^#(\w+)$/.exec(location.hash);
      first = f ? f[1] : 'privacy';
    }
    select(first, true, false);
    invoke('get_privacy', {}).then(function (p) {
      if (p && typeof p === 'object') privacy = p;
    }, function (e) {
      logError('get_privacy', e);
      $('privacy-msg').textContent = 'Could not read your choice. Close Settings and open it again.';
    }).then(function () {
      $('set-updates').disabled = false;
      $('set-usage').disabled = false;
      paintPrivacy();
      return invoke('status', {}).then(function (s) {
        s = s && typeof s === 'object' ? s : {};
        status.version = s.version === undefined || s.version === null ? '' : String(s.version);
        status.updateFeed = s.updateFeed !== false;
        status.updateAvailable = s.updateAvailable !== undefined && s.updateAvailable !== null && s.updateAvailable !== ''
          ? String(s.updateAvailable) : null;
      }, function (e) { logError('status', e); });
    }).then(function () {
      if (VERSION.test(status.version)) {
        $('upd-version').textContent = status.version;
        $('about-version').textContent = 'Version ' + status.version;
        $('nav-version').textContent = 'GlimWade ' + status.version;
      } else {
        $('upd-version').textContent = 'Unknown';
      }
      if (status.updateAvailable && VERSION.test(status.updateAvailable)) {
        paintCheck({ state: 'available', version: status.updateAvailable, notes: null });
      } else if (status.updateFeed === false) paintCheck({ state: 'not_configured' });
      else if (privacy.updates !== true) paintCheck({ state: 'off' });
      else paintCheck({ state: 'idle' });
      if (req.check === true) open('updates', true);
    });
  }

  boot();
})();
