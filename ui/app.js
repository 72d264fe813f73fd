// The setup page of the main window: takes a user from a fresh launch to a
// running engine. One boot runs at load (and again from the failure card):
// status, the move question, the privacy choices, the project folder, then
// the engine start with the screenshot browser's progress. A start that
// cannot use the project folder asks for the folder again; another failed
// start, a failed command and an engine that stopped on its own end on the
// failure card. Everything shown comes from the shell's answers and events;
// the page keeps nothing between loads.
(function () {
  'use strict';
  // Without the page API's invoke the page stops here: nothing is wired and
  // the page keeps its empty look.
  var host = window.glimwadeHost;
  var invoke = host.invoke;
  if (typeof invoke !== 'function') throw new TypeError('the page API offers no invoke');

  // ---- constants -----------------------------------------------------------
  var SITE = 'https://glimwade.app';
  var DOWNLOAD_PAGE = SITE + '/download/';
  var SUPPORT = 'help@glimwade.app';
  // One version pattern for the whole shell (the Settings page uses it too).
  var VERSION = /^\d+\.\d+\.\d+[\w.+-]{0,24}$/;
  var CARDS = ['step-privacy', 'step-project', 'step-move', 'step-start', 'step-error'];
  var MOVE_HELP = {
    'disk-image': 'GlimWade is running from a removable drive or a mounted image. Once that is removed, GlimWade and the AI tools you connect to it stop working.'
  };
  var DRAG = 'Quit GlimWade, copy its folder into Applications in your home folder, and open it from there.';
  var STOPPED_ONCE = 'GlimWade stopped on its own while the app was open. Help \u2192 Show Log has the reason.';
  var STOPPED_AGAIN = 'GlimWade stopped on its own twice within a minute. Help \u2192 Show Log has the reason.';

  var SLOW_HINT_MS = 15000;
  var SLOW_HINT = 'Still starting. The first start can take up to two minutes.';
  var PHASE = {
    checking: 'Checking the screenshot browser\u2026',
    downloading: 'Downloading the screenshot browser\u2026',
    ready: 'The screenshot browser is ready.',
    failed: 'The screenshot browser did not download. Before and after shots need it.'
  };
  var CANCELED = 'The browser download stopped. Before and after shots need it; get it here.';
  var OFFLINE = 'You\u2019re offline. The screenshot browser downloads once you are back online.';
  var BACK = 'You\u2019re back online. Get the screenshot browser now (about 100 MB).';
  var AGAIN_BUTTON = 'Start GlimWade again';
  var FAILS = {
    start: ['GlimWade could not start', 'Something stopped it while starting. Try again first.', 'Try again'],
    startAgain: ['GlimWade still could not start', 'It did not start a second time. Copy the diagnostic info below and send it to support, so we can find the cause.', 'Try again'],
    slow: ['GlimWade could not start in time', 'Starting took longer than two minutes. Close apps you do not need, then try again; the next start is usually faster.', 'Try again'],
    port: ['GlimWade could not start', 'Another program took the connection GlimWade picked. Try again, and GlimWade picks a new one.', 'Try again'],
    disk: ['GlimWade cannot save its files', 'Your disk is full. Free some space, then try again.', 'Try again'],
    access: ['GlimWade cannot save its files', 'GlimWade is not allowed to write to its folder. Check that your user can write there (Details names it), then try again.', 'Try again'],
    runtime: ['GlimWade could not start', 'Some of GlimWade\u2019s files are missing. Install GlimWade again from the download page.', ''],
    stopped: ['GlimWade stopped unexpectedly', 'Your project, comments and Library are saved. Start GlimWade again to keep working.', AGAIN_BUTTON],
    stoppedJob: ['GlimWade stopped unexpectedly', 'Your project, comments and Library are saved. The work that was running stopped too, so start it again once GlimWade is back.', AGAIN_BUTTON],
    stoppedAgain: ['GlimWade keeps stopping', 'It stopped twice within a minute. Your project, comments and Library are saved. Copy the diagnostic info and send it to support, so we can find the cause.', '']
  };
  var MAY_FIX = ['start', 'startAgain', 'slow', 'stopped', 'stoppedJob', 'stoppedAgain'];
  // A start that failed on the project folder brings the project card back.
  var PROJECT_FAILED = /^cannot create the project folder /;
  var PROJECT_UNUSABLE = 'GlimWade could not start in this folder. Choose another one.';

  // ---- page state ----------------------------------------------------------
  var m = /[?&]stopped=(1|job|again)(?:&|$)/.exec(location.search);
  var stopped = m ? m[1] : null;
  var booting = false, moveAsked = false, moveDone = null, privacyDone = null, lastStatus = null;
  var startRun = 0, startFails = 0, listening = false, phase = '', canceled = false, focusGet = false;
  var tries = 0, lastPct = -1, said = '', asking = false;

  // ---- small helpers -------------------------------------------------------
  function $(id) { return document.getElementById(id); }
  function text(e) { return e && e.message ? String(e.message) : String(e); }
  // A refusal's text; empty when the shell gave none.
  function reason(e) { return e === undefined || e === null ? '' : text(e); }
  function show(id) { CARDS.forEach(function (c) { $(c).hidden = c !== id; }); }
  function logError(cmd, e) { console.error(cmd, text(e)); }
  // A message line and, when the shell gave one, its own error text on a
  // line of its own under it (the path and the system's reason).
  function tell(id, line, why) {
    var el = $(id);
    el.textContent = line;
    if (!why) return;
    var w = document.createElement('span');
    w.className = 'why';
    w.textContent = why;
    el.appendChild(w);
  }
  // Focuses an element without its focus outline; the outline comes back
  // once the keyboard is used.
  function quietFocus(el) {
    el.classList.add('quiet-focus');
    el.focus();
  }
  document.addEventListener('keydown', function () {
    var q = document.querySelectorAll('.quiet-focus');
    for (var i = 0; i < q.length; i++) q[i].classList.remove('quiet-focus');
  }, true);
  document.addEventListener('focusout', function (e) {
    if (e.target && e.target.classList) e.target.classList.remove('quiet-focus');
  }, true);

  // ---- boot ----------------------------------------------------------------
  function boot() {
    if (booting) return;
    booting = true;
    $('btn-retry').disabled = true;
    var end = function () { booting = false; $('btn-retry').disabled = false; };
    var run;
    try { run = bootOnce(); } catch (e) { fail(e); run = Promise.resolve(); }
    run.then(end, end);
  }

  function bootOnce() {
    $('setup').hidden = false;
    if (stopped) {
      var reason = stopped;
      stopped = null;
      var kind = reason === 'again' ? 'stoppedAgain' : reason === 'job' ? 'stoppedJob' : 'stopped';
      fail(new Error(reason === 'again' ? STOPPED_AGAIN : STOPPED_ONCE), kind);
      return Promise.resolve();
    }
    return invoke('status', {}).then(function (s) {
      lastStatus = s;
      var rt = s && typeof s.runtimeError === 'string' ? s.runtimeError : '';
      if (rt) { fail(rt, 'runtime'); return; }
      return askMove(s ? s.runsFrom : null, !!s && s.canMove === true)
        .then(function () { return invoke('get_privacy', {}); })
        .then(function (p) { if (!p || p.chosen !== true) return askPrivacy(); })
        .then(function () {
          invoke('start_update_check', {}).then(null, function () {});
          return invoke('get_project', {});
        })
        .then(function (pr) { if (!pr || pr.chosen !== true) return askProject(pr || {}); })
        .then(function () { return start(); });
    }).then(null, function (e) { fail(e); });
  }

  // ---- move question -------------------------------------------------------
  function askMove(where, canMove) {
    if (moveAsked || !MOVE_HELP.hasOwnProperty(where)) return Promise.resolve();
    moveAsked = true;
    return new Promise(function (resolve) {
      moveDone = resolve;
      $('move-help').textContent = MOVE_HELP[where] + ' ' +
        (canMove ? 'Move it to Applications, and GlimWade opens again from there.' : DRAG);
      $('btn-move').hidden = !canMove;
      $('btn-move').disabled = false;
      $('btn-move-continue').disabled = false;
      $('move-msg').textContent = '';
      show('step-move');
      quietFocus(canMove ? $('btn-move') : $('btn-move-continue'));
    });
  }

  $('btn-move-continue').addEventListener('click', function () {
    var done = moveDone;
    moveDone = null;
    if (done) done();
  });

  $('btn-move').addEventListener('click', function () {
    var btn = $('btn-move'), cont = $('btn-move-continue');
    if (btn.disabled) return;
    btn.disabled = true;
    cont.disabled = true;
    $('move-msg').textContent = 'Moving GlimWade to Applications\u2026';
    invoke('move_to_applications', {}).then(function () {
      $('move-msg').textContent = 'GlimWade opens again from Applications.';
    }, function (e) {
      logError('move_to_applications', e);
      btn.hidden = true;
      cont.disabled = false;
      $('move-msg').textContent = 'GlimWade could not move itself. ' + DRAG;
      quietFocus(cont);
    });
  });

  // ---- privacy question ----------------------------------------------------
  // Continue is described by what it will save, so a screen reader names
  // both choices where the focus starts.
  function privacySummary() {
    var on = function (id) { return $(id).checked ? 'on' : 'off'; };
    $('privacy-now').textContent = 'Check for updates: ' + on('first-updates') +
      '. Share anonymous usage data: ' + on('first-usage') + '.';
  }
  $('first-updates').addEventListener('change', privacySummary);
  $('first-usage').addEventListener('change', privacySummary);

  function askPrivacy() {
    return new Promise(function (resolve) {
      privacyDone = resolve;
      $('btn-privacy-continue').disabled = false;
      privacySummary();
      show('step-privacy');
      quietFocus($('btn-privacy-continue'));
    });
  }

  $('btn-privacy-continue').addEventListener('click', function () {
    var btn = $('btn-privacy-continue');
    if (!privacyDone || btn.disabled) return;
    btn.disabled = true;
    $('privacy-msg').textContent = '';
    var choice = { updates: $('first-updates').checked, usage: $('first-usage').checked };
    invoke('set_privacy', choice).then(function () {
      var done = privacyDone;
      privacyDone = null;
      if (done) done();
    }, function (e) {
      logError('set_privacy', e);
      tell('privacy-msg', 'Could not save your choice. Press Continue to try again.', reason(e));
      btn.disabled = false;
      btn.focus();
    });
  });

  // ---- project question ----------------------------------------------------
  // `why`, when given, is the shell's reason why the start could not use the
  // folder of `answer`: the card then says so and offers another folder first.
  function askProject(answer, why) {
    return new Promise(function (resolve) {
      var path = typeof answer.path === 'string' ? answer.path : '';
      var use = $('btn-project-use'), pick = $('btn-project-pick');
      $('project-path').textContent = path;
      tell('project-msg', why ? PROJECT_UNUSABLE : '', why);
      show('step-project');
      quietFocus(why ? pick : use);
      pick.onclick = function () {
        $('project-msg').textContent = '';
        invoke('pick_folder', { title: 'Choose your project folder' }).then(null, function (e) {
          logError('pick_folder', e);
          return null;
        }).then(function (chosen) {
          if (typeof chosen !== 'string' || !chosen) return;
          path = chosen;
          $('project-path').textContent = chosen;
          use.focus();
        });
      };
      use.onclick = function () {
        if (use.disabled) return;
        use.disabled = true;
        invoke('set_project', { path: path }).then(function () {
          use.disabled = false;
          resolve();
        }, function (e) {
          $('project-msg').textContent = reason(e) || 'Could not use that folder. Choose another one.';
          use.disabled = false;
        });
      };
    });
  }

  // ---- start ---------------------------------------------------------------
  function start() {
    show('step-start');
    $('start-text').textContent = 'Starting GlimWade\u2026';
    $('start-say').textContent = '';
    said = '';
    $('start-detail').textContent = '';
    $('start-bar').hidden = true;
    followProgress();
    var run = ++startRun;
    setTimeout(function () {
      if (run !== startRun || $('step-start').hidden || $('start-detail').textContent !== '') return;
      $('start-detail').textContent = SLOW_HINT;
      say(SLOW_HINT);
    }, SLOW_HINT_MS);
    return invoke('start_engine', {}).then(function () {
      startFails = 0;
    }, function (e) {
      if (PROJECT_FAILED.test(text(e))) return askProjectAgain(text(e));
      fail(e);
    });
  }

  // The saved folder cannot be used: the project card again, with the
  // reason, then a new start with the folder chosen there.
  function askProjectAgain(why) {
    return invoke('get_project', {}).then(function (pr) {
      return askProject(pr || {}, why);
    }).then(start);
  }

  function followProgress() {
    if (listening || typeof host.listen !== 'function') return;
    listening = true;
    var ignore = function () {};
    try {
      Promise.resolve(host.listen('browser-status', function (ev) {
        paint(ev && ev.payload && typeof ev.payload === 'object' ? ev.payload : {});
      })).then(null, ignore);
    } catch (_) { /* no browser events then */ }
    try {
      Promise.resolve(host.listen('chromium-progress', onProgress)).then(null, ignore);
    } catch (_) { /* no progress lines then */ }
    window.addEventListener('offline', function () {
      if (phase === 'failed') paint({ phase: phase });
    });
    window.addEventListener('online', back);
  }

  function percent(line) {
    var r = /(\d{1,3})%(?:\s+of\s+([\d.]+\s*[KMG]i?B))?/.exec(String(line));
    return r ? { pct: Number(r[1]), size: r[2] || '' } : null;
  }

  function progressText(p) {
    return 'Downloading the screenshot browser: ' + p.pct + '%' +
      (p.size ? ' of ' + p.size.replace(/i(?=B)/, '') : '') +
      (tries > 1 ? ' (the connection dropped, trying again)' : '');
  }

  function bar(p) {
    var b = $('start-bar');
    if (p) { b.value = Math.min(100, p.pct); b.hidden = false; } else b.hidden = true;
  }

  function say(t) {
    if (!t || t === said) return;
    said = t;
    $('start-say').textContent = t;
  }

  function sayStep(pct) {
    say('Downloading the screenshot browser: ' + Math.min(100, Math.floor(pct / 25) * 25) + '%');
  }

  function line() {
    if (phase === 'idle' && canceled) return CANCELED;
    if (phase === 'failed' && !navigator.onLine) return OFFLINE;
    return PHASE[phase] || '';
  }

  function paint(rec) {
    rec = rec || {};
    phase = typeof rec.phase === 'string' ? rec.phase : '';
    if (phase !== 'downloading') { tries = 0; lastPct = -1; }
    if (phase !== 'idle') canceled = false;
    var p = phase === 'downloading' && typeof rec.progress === 'string' ? percent(rec.progress) : null;
    if (p) lastPct = p.pct;
    $('start-detail').textContent = p ? progressText(p) : line();
    if (p) sayStep(p.pct); else say(line());
    bar(p);
    browserActs();
  }

  function browserActs() {
    var cancel = phase === 'downloading';
    var get = (phase === 'idle' && canceled) || (phase === 'failed' && navigator.onLine);
    $('btn-dl-cancel').hidden = !cancel;
    $('btn-dl-get').hidden = !get;
    $('start-browser').hidden = !(cancel || get);
    if (get && focusGet) { focusGet = false; $('btn-dl-get').focus(); }
    if (!cancel && !get) focusGet = false;
  }

  // A line that begins with "Downloading " begins a try. One that also
  // carries a percentage begins one only when that percentage is below the
  // last one seen (the download started over); otherwise it is the running
  // try's progress.
  function onProgress(ev) {
    var t = ev && typeof ev.payload === 'string' ? ev.payload : '';
    var p = percent(t);
    if (t.indexOf('Downloading ') === 0) {
      if (!p) { tries++; lastPct = -1; } else if (tries === 0 || p.pct < lastPct) tries++;
    }
    if (!p) return;
    lastPct = p.pct;
    $('start-detail').textContent = progressText(p);
    bar(p);
    sayStep(p.pct);
  }

  $('btn-dl-cancel').addEventListener('click', function () {
    var btn = $('btn-dl-cancel');
    btn.disabled = true;
    focusGet = true;
    invoke('cancel_browser_download', {}).then(function (a) { return a === true; }, function (e) {
      logError('cancel_browser_download', e);
      return false;
    }).then(function (ok) {
      canceled = ok;
      btn.disabled = false;
      // The idle status may have come before this answer: paint it again
      // now that the cancel is known, so the line and Get show either way.
      if (ok && phase === 'idle') { focusGet = true; paint({ phase: 'idle' }); }
    });
  });

  $('btn-dl-get').addEventListener('click', function () {
    var btn = $('btn-dl-get');
    btn.disabled = true;
    canceled = false;
    invoke('browser_prepare', {}).then(null, function (e) { logError('browser_prepare', e); }).then(function () {
      btn.disabled = false;
    });
  });

  function back() {
    if (asking || $('step-start').hidden) return;
    if (!(phase === 'failed' || (phase === 'idle' && canceled))) return;
    asking = true;
    invoke('browser_status', {}).then(null, function (e) {
      logError('browser_status', e);
      return null;
    }).then(function (rec) {
      if (rec && typeof rec === 'object' && rec.phase !== phase && !(rec.phase === 'idle' && canceled)) {
        paint(rec);
        return;
      }
      paint({ phase: phase });
      if (phase === 'failed') {
        $('start-detail').textContent = BACK;
        say(BACK);
      }
    }).then(function () { asking = false; }, function () { asking = false; });
  }

  // ---- failure card --------------------------------------------------------
  function kindOf(t) {
    if (/\bENOSPC\b|no space left on device/i.test(t)) return 'disk';
    if (/\bE(ACCES|PERM|ROFS)\b|permission denied|operation not permitted|read-only file system/i.test(t)) return 'access';
    if (/\bEADDRINUSE\b|address already in use|another program (is listening on|took) its port/i.test(t)) return 'port';
    if (/did not answer within \d+ s/i.test(t)) return 'slow';
    return 'start';
  }

  function fail(err, kind) {
    var msg = text(err);
    if (!kind) kind = kindOf(msg);
    if (kind === 'start') {
      startFails++;
      if (startFails > 1) kind = 'startAgain';
    }
    var f = FAILS[kind];
    if (f[2]) $('btn-retry').textContent = f[2];
    $('error-title').textContent = f[0];
    $('error-help').textContent = f[1];
    $('error-text').textContent = msg;
    $('diagnostics-msg').textContent = '';
    $('btn-retry').hidden = kind === 'runtime' || kind === 'stoppedAgain';
    $('btn-download').hidden = kind !== 'runtime';
    $('btn-copy').hidden = kind !== 'stoppedAgain';
    $('support-line').hidden = kind === 'stoppedAgain';
    $('reinstall-last').hidden = kind === 'runtime';
    show('step-error');
    $('btn-retry').disabled = false;
    quietFocus(kind === 'runtime' ? $('btn-download') : kind === 'stoppedAgain' ? $('btn-copy') : $('btn-retry'));
    updateHint(kind);
  }

  function updateHint(kind) {
    $('update-hint').hidden = true;
    if (MAY_FIX.indexOf(kind) < 0) return;
    var answer = lastStatus !== null ? Promise.resolve(lastStatus) : invoke('status', {});
    answer.then(function (s) {
      var v = s && s.updateAvailable !== undefined && s.updateAvailable !== null ? String(s.updateAvailable) : '';
      if (!VERSION.test(v) || $('step-error').hidden) return;
      $('update-version').textContent = v;
      $('update-hint').hidden = false;
    }, function (e) { logError('status', e); });
  }

  function copyDiagnostics(btn) {
    if (btn.dataset.busy) return;
    btn.dataset.busy = '1';
    invoke('copy_diagnostics', {}).then(function () {
      $('diagnostics-msg').textContent = btn.id === 'btn-copy'
        ? 'Copied. Paste it into an email to ' + SUPPORT + '.'
        : 'Copied. Paste it into your message to support.';
    }, function (e) {
      logError('copy_diagnostics', e);
      $('diagnostics-msg').textContent = 'Could not copy the diagnostic info.';
    }).then(function () {
      setTimeout(function () { delete btn.dataset.busy; }, 2000);
    });
  }

  function openDownloadPage() { location.href = DOWNLOAD_PAGE; }

  $('btn-retry').addEventListener('click', boot);
  $('btn-download').addEventListener('click', openDownloadPage);
  $('btn-update-page').addEventListener('click', openDownloadPage);
  $('btn-diagnostics').addEventListener('click', function () { copyDiagnostics($('btn-diagnostics')); });
  $('btn-copy').addEventListener('click', function () { copyDiagnostics($('btn-copy')); });

  boot();
})();
