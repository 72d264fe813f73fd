// The setup page's start card (the screenshot browser's download) and its
// failure card in headless Chromium against a fake shell.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import {
  root, setup, openPage, FakeShell, storedShell, freshShell, refuse, deferred, visible, textOf, activeId, until, settle,
  shownCard, waitCard, outlineOf,
} from './harness.mjs';

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

const open = (shell, page = 'index.html', opts = {}) => openPage(ctx, page, shell, opts);

describe('failure card', () => {
  const kinds = [
    ['ENOSPC: no space left; EACCES too', 'disk', 'GlimWade cannot save its files', 'Your disk is full. Free some space, then try again.'],
    ['cannot create /x: Permission denied (os error 13)', 'access', 'GlimWade cannot save its files', null],
    ['engine exited\n--- log ---\nError: listen EADDRINUSE: 127.0.0.1:4100', 'port', 'GlimWade could not start', 'Another program took the connection GlimWade picked. Try again, and GlimWade picks a new one.'],
    ['GlimWade could not start: another program is listening on its port 4100.\n', 'port', 'GlimWade could not start', 'Another program took the connection GlimWade picked. Try again, and GlimWade picks a new one.'],
    ['GlimWade could not start: another program took its port before it could listen, at each of 4 starts (ports 4100, 4101, 4102, 4103).\n', 'port', 'GlimWade could not start', 'Another program took the connection GlimWade picked. Try again, and GlimWade picks a new one.'],
    ['the engine did not answer within 120 s', 'slow', 'GlimWade could not start in time', null],
    ['the engine did not answer within s', 'start', 'GlimWade could not start', 'Something stopped it while starting. Try again first.'],
    ['enospc', 'disk', 'GlimWade cannot save its files', null],
  ];
  for (const [error, kind, title, help] of kinds) {
    test(`a start failure "${error.split('\n')[0]}" makes a ${kind} card`, async () => {
      const table = storedShell();
      table.start_engine = refuse(error);
      const shell = new FakeShell(table);
      const t = await open(shell);
      await waitCard(t.page, 'step-error');
      assert.equal(await textOf(t.page, '#error-title'), title);
      if (help) assert.equal(await textOf(t.page, '#error-help'), help);
      assert.equal(await textOf(t.page, '#error-text'), error);
      assert.equal(await activeId(t.page), 'btn-retry');
      assert.equal(await textOf(t.page, '#btn-retry'), 'Try again');
      await t.close();
    });
  }

  test('a second start failure in one page load says so; slow and port failures between do not reset the count', async () => {
    const errors = ['boom', 'did not answer within 120 s', 'EADDRINUSE', 'boom again'];
    const table = storedShell();
    let n = 0;
    table.start_engine = () => refuse(errors[n++]);
    const shell = new FakeShell(table);
    const t = await open(shell);
    const titles = [];
    for (let i = 0; i < errors.length; i++) {
      await shell.waitCall('start_engine', i + 1);
      await until(async () => (await textOf(t.page, '#error-text')) === errors[i]);
      titles.push(await textOf(t.page, '#error-title'));
      if (i + 1 < errors.length) await t.page.click('#btn-retry');
    }
    assert.deepEqual(titles, ['GlimWade could not start', 'GlimWade could not start in time', 'GlimWade could not start', 'GlimWade still could not start']);
    await t.close();
  });

  test('a runtime error offers only the download page, with no reinstall sentence and no update hint', async () => {
    const table = storedShell();
    table.status = { ...table.status, runtimeError: 'resources/glimwade-app is missing', updateAvailable: '0.7.0' };
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-error');
    assert.equal(await visible(t.page, '#btn-retry'), false);
    assert.equal(await visible(t.page, '#btn-copy'), false);
    assert.equal(await visible(t.page, '#btn-download'), true);
    assert.equal(await activeId(t.page), 'btn-download');
    assert.equal(await visible(t.page, '#support-line'), true);
    assert.equal(await visible(t.page, '#reinstall-last'), false);
    await settle(t.page);
    assert.equal(await visible(t.page, '#update-hint'), false);
    assert.equal(shell.count('get_privacy'), 0);
    await t.page.click('#btn-download');
    await until(() => t.visits.length > 0);
    assert.equal(t.visits[0], 'https://glimwade.app/download/');
    await t.close();
  });

  const stoppedCases = [
    ['job', 'GlimWade stopped unexpectedly', 'btn-retry', 'GlimWade stopped on its own while the app was open. Help → Show Log has the reason.'],
    ['1', 'GlimWade stopped unexpectedly', 'btn-retry', 'GlimWade stopped on its own while the app was open. Help → Show Log has the reason.'],
    ['again', 'GlimWade keeps stopping', 'btn-copy', 'GlimWade stopped on its own twice within a minute. Help → Show Log has the reason.'],
  ];
  for (const [reason, title, focus, raw] of stoppedCases) {
    test(`?stopped=${reason} shows its card before any boot command`, async () => {
      const shell = new FakeShell(storedShell());
      const t = await open(shell, `index.html?stopped=${reason}`);
      await waitCard(t.page, 'step-error');
      assert.equal(await textOf(t.page, '#error-title'), title);
      assert.equal(await textOf(t.page, '#error-text'), raw);
      assert.equal(await activeId(t.page), focus);
      await settle(t.page);
      // Only the update hint asks (a fresh status, since no boot asked yet).
      assert.deepEqual(shell.names().filter((n) => !n.startsWith('plugin:')), ['status']);
      if (reason === 'again') {
        assert.equal(await visible(t.page, '#btn-retry'), false);
        assert.equal(await visible(t.page, '#support-line'), false);
        await t.page.click('#btn-copy');
        await until(async () => (await textOf(t.page, '#diagnostics-msg')) !== '');
        assert.equal(await textOf(t.page, '#diagnostics-msg'), 'Copied. Paste it into an email to help@glimwade.app.');
      } else {
        assert.equal(await textOf(t.page, '#btn-retry'), 'Start GlimWade again');
        await t.page.click('#btn-retry');
        await shell.waitCall('start_engine');
        assert.deepEqual(shell.names().filter((n) => !n.startsWith('plugin:')).slice(0, 3), ['status', 'status', 'get_privacy']);
      }
      await t.close();
    });
  }

  test('a stopped value that is no reason boots as usual', async () => {
    for (const q of ['?stopped=2', '?stopped=1x', '?stopped=']) {
      const shell = new FakeShell(storedShell());
      const t = await open(shell, `index.html${q}`);
      await shell.waitCall('start_engine');
      await t.close();
    }
  });

  const hints = [['0.7.0', true], ['1.2.3+build.7', true], ['v0.7.0', false], ['0.7.0' + 'x'.repeat(25), false], [null, false]];
  for (const [offered, shown] of hints) {
    test(`update hint for ${JSON.stringify(offered)}: ${shown ? 'shown' : 'none'}`, async () => {
      const table = storedShell();
      table.status = { ...table.status, updateAvailable: offered };
      table.start_engine = refuse('boom');
      const t = await open(new FakeShell(table));
      await waitCard(t.page, 'step-error');
      await settle(t.page);
      assert.equal(await visible(t.page, '#update-hint'), shown);
      if (shown) assert.equal(await textOf(t.page, '#update-version'), offered);
      await t.close();
    });
  }

  test('no update hint for port, disk or access failures', async () => {
    for (const err of ['EADDRINUSE', 'ENOSPC', 'EACCES']) {
      const table = storedShell();
      table.status = { ...table.status, updateAvailable: '0.7.0' };
      table.start_engine = refuse(err);
      const t = await open(new FakeShell(table));
      await waitCard(t.page, 'step-error');
      await settle(t.page);
      assert.equal(await visible(t.page, '#update-hint'), false, err);
      await t.close();
    }
  });

  test('two presses of a copy button within 2 s of the answer copy once; a failed copy says so', async () => {
    const table = storedShell();
    table.start_engine = refuse('boom');
    let n = 0;
    table.copy_diagnostics = () => (++n === 1 ? null : refuse('clipboard gone'));
    const shell = new FakeShell(table);
    const t = await open(shell, 'index.html', { clock: true });
    await waitCard(t.page, 'step-error');
    await t.page.click('#btn-diagnostics');
    await until(async () => (await textOf(t.page, '#diagnostics-msg')) !== '');
    assert.equal(await textOf(t.page, '#diagnostics-msg'), 'Copied. Paste it into your message to support.');
    await t.page.click('#btn-diagnostics');
    await settle(t.page);
    assert.equal(shell.count('copy_diagnostics'), 1);
    await t.page.clock.fastForward(2100);
    await t.page.click('#btn-diagnostics');
    await until(async () => (await textOf(t.page, '#diagnostics-msg')) === 'Could not copy the diagnostic info.');
    assert.equal(shell.count('copy_diagnostics'), 2);
    await t.close();
  });
});

describe('start card and the screenshot browser', () => {
  const status = (phase, progress = null) => ({ phase, version: null, error: null, progress });

  async function started(table = storedShell(), opts = {}) {
    const shell = new FakeShell(table);
    const t = await open(shell, 'index.html', opts);
    await shell.waitCall('start_engine');
    await until(() => shell.count('plugin:event|listen') >= 2);
    await settle(t.page);
    return t;
  }

  test('checking, downloading with progress, ready: detail line, bar and spoken quarters', async () => {
    const t = await started();
    const spoken = [];
    await t.page.exposeFunction('__said', (s) => spoken.push(s));
    await t.page.evaluate(() => new MutationObserver(() => window.__said(document.getElementById('start-say').textContent))
      .observe(document.getElementById('start-say'), { childList: true, characterData: true, subtree: true }));
    await t.emit('browser-status', status('checking'));
    assert.equal(await textOf(t.page, '#start-detail'), 'Checking the screenshot browser…');
    await t.emit('browser-status', status('downloading'));
    assert.equal(await visible(t.page, '#btn-dl-cancel'), true);
    assert.equal(await visible(t.page, '#btn-dl-get'), false);
    await t.emit('chromium-progress', 'Downloading Chromium 131 from the mirror');
    for (const pct of [3, 10, 26, 27, 51, 100]) await t.emit('chromium-progress', `${pct}% of 150.5 MiB`);
    await t.emit('chromium-progress', 'unpacking, no percent here');
    assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 100% of 150.5 MB');
    assert.equal(await t.page.locator('#start-bar').evaluate((b) => b.value), 100);
    await t.emit('browser-status', status('ready'));
    assert.equal(await textOf(t.page, '#start-detail'), 'The screenshot browser is ready.');
    assert.equal(await visible(t.page, '#start-bar'), false);
    assert.equal(await visible(t.page, '#start-browser'), false);
    await settle(t.page);
    assert.deepEqual(spoken, ['Checking the screenshot browser…', 'Downloading the screenshot browser…',
      'Downloading the screenshot browser: 0%', 'Downloading the screenshot browser: 25%',
      'Downloading the screenshot browser: 50%', 'Downloading the screenshot browser: 100%', 'The screenshot browser is ready.']);
    await t.close();
  });

  test('progress lines: size units, a bar capped at 100, the retry words after a second try', async () => {
    const t = await started();
    await t.emit('browser-status', status('downloading', '45% of 150.5 MiB'));
    assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 45% of 150.5 MB');
    assert.equal(await t.page.locator('#start-bar').evaluate((b) => b.value), 45);
    await t.emit('chromium-progress', '250%');
    assert.equal(await t.page.locator('#start-bar').evaluate((b) => b.value), 100);
    await t.emit('chromium-progress', 'no progress in this line');
    assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 250%');
    await t.emit('chromium-progress', 'Downloading (try 1)');
    await t.emit('chromium-progress', 'Downloading (try 2)');
    await t.emit('chromium-progress', '12% of 80 KB');
    assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 12% of 80 KB (the connection dropped, trying again)');
    await t.emit('browser-status', status('checking'));
    await t.emit('browser-status', status('downloading'));
    await t.emit('chromium-progress', '13% of 80 KB');
    assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 13% of 80 KB', 'a new phase counts tries afresh');
    await t.close();
  });

  // Which progress texts say the connection dropped, for the lines of a
  // download as they come: the stand-in engine's own output, run for real,
  // and lines that carry "Downloading " and a percentage on every line.
  const standIn = (outcome) => {
    const r = spawnSync(process.execPath, [path.join(root, 'dev/engine/sidecar/browser.mjs'), 'install', os.tmpdir()], {
      env: { ...process.env, GLIMWADE_FAKE_BROWSER_INSTALL: outcome, GLIMWADE_FAKE_BROWSER_STEP_MS: '0' }, encoding: 'utf8',
    });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.split('\n').filter((l) => l !== '');
  };
  const prefixed = (pcts) => pcts.map((p) => `Downloading Chromium 131.0.6778.33 - ${p}%`);
  // Each case: its lines, and the index of the line that begins a second
  // try (-1: one try only).
  const downloads = [
    ['the stand-in, one try', () => standIn('ok'), () => -1],
    ['the stand-in, a dropped try and a second one', () => standIn('retry'),
      (lines) => lines.findIndex((l, i) => i > 0 && l.startsWith('Downloading '))],
    ['every line "Downloading … N%", rising', () => prefixed([0, 20, 40, 60, 80, 100]), () => -1],
    ['every line "Downloading … N%", falling back to 5', () => prefixed([0, 20, 60, 5, 40]), () => 3],
  ];
  for (const [what, lines, retryAt] of downloads) {
    test(`retry words for ${what}`, async () => {
      const got = lines();
      const k = retryAt(got);
      if (what.includes('dropped')) assert.ok(k > 1, JSON.stringify(got));
      const t = await started();
      await t.emit('browser-status', status('downloading'));
      const wrong = [];
      for (const [i, line] of got.entries()) {
        await t.emit('chromium-progress', line);
        const detail = await textOf(t.page, '#start-detail');
        const says = detail.endsWith(' (the connection dropped, trying again)');
        // Before the second try never; from it on, on every progress line.
        if ((k < 0 || i < k) ? says : (/\d%/.test(line) && !says)) wrong.push(`${line} -> ${detail}`);
      }
      assert.deepEqual(wrong, [], `${what}: ${JSON.stringify(got)}`);
      await t.close();
    });
  }

  test('Cancel answered true before the idle status: the canceled line and Get with the focus', async () => {
    const table = storedShell();
    const answer = deferred();
    table.cancel_browser_download = () => answer.promise;
    const t = await started(table);
    await t.emit('browser-status', status('downloading', '10%'));
    await t.page.click('#btn-dl-cancel');
    answer.resolve(true);
    await settle(t.page);
    await t.emit('browser-status', status('idle'));
    assert.equal(await textOf(t.page, '#start-detail'), 'The browser download stopped. Before and after shots need it; get it here.');
    assert.equal(await activeId(t.page), 'btn-dl-get');
    await t.page.keyboard.press('Enter');
    await t.page.waitForFunction(() => true);
    await until(() => t.shell.count('browser_prepare') === 1);
    await t.close();
  });

  test('Cancel answered true after the idle status: the phase is painted again, same result', async () => {
    const table = storedShell();
    const answer = deferred();
    table.cancel_browser_download = () => answer.promise;
    const t = await started(table);
    await t.emit('browser-status', status('downloading', '10%'));
    await t.page.click('#btn-dl-cancel');
    await t.emit('browser-status', status('idle'));
    assert.equal(await visible(t.page, '#btn-dl-get'), false);
    answer.resolve(true);
    await until(() => visible(t.page, '#btn-dl-get'));
    assert.equal(await textOf(t.page, '#start-detail'), 'The browser download stopped. Before and after shots need it; get it here.');
    assert.equal(await activeId(t.page), 'btn-dl-get');
    await t.close();
  });

  test('Cancel answered false or failing changes nothing', async () => {
    for (const answer of [false, refuse('cancel_browser_download is not available in this build')]) {
      const table = storedShell();
      table.cancel_browser_download = answer;
      const t = await started(table);
      await t.emit('browser-status', status('downloading', '10%'));
      await t.page.click('#btn-dl-cancel');
      await until(() => t.shell.count('cancel_browser_download') === 1);
      await settle(t.page);
      assert.equal(await visible(t.page, '#btn-dl-cancel'), true);
      assert.equal(await t.page.locator('#btn-dl-cancel').isEnabled(), true);
      assert.equal(await textOf(t.page, '#start-detail'), 'Downloading the screenshot browser: 10%');
      await t.close();
    }
  });

  test('a failed download offline, then back online: one re-check, the back line and Get', async () => {
    const table = storedShell();
    table.browser_status = status('failed');
    const t = await started(table);
    await t.emit('browser-status', status('failed'));
    assert.equal(await visible(t.page, '#btn-dl-get'), true);
    await t.context.setOffline(true);
    await until(async () => (await textOf(t.page, '#start-detail')).startsWith('You’re offline.'));
    assert.equal(await visible(t.page, '#btn-dl-get'), false);
    await t.context.setOffline(false);
    await until(async () => (await textOf(t.page, '#start-detail')).startsWith('You’re back online.'));
    assert.equal(t.shell.count('browser_status'), 1);
    assert.equal(await visible(t.page, '#btn-dl-get'), true);
    await t.close();
  });

  test('back online with a changed phase paints what the shell reports', async () => {
    const table = storedShell();
    table.browser_status = status('ready');
    const t = await started(table);
    await t.emit('browser-status', status('failed'));
    await t.context.setOffline(true);
    await t.context.setOffline(false);
    await until(async () => (await textOf(t.page, '#start-detail')) === 'The screenshot browser is ready.');
    await t.close();
  });

  test('the online event while the failure card shows asks nothing', async () => {
    const table = storedShell();
    const held = deferred();
    table.start_engine = () => held.promise;
    const t = await started(table);
    await t.emit('browser-status', status('failed'));
    held.reject('boom');
    await waitCard(t.page, 'step-error');
    await t.context.setOffline(true);
    await t.context.setOffline(false);
    await settle(t.page);
    assert.equal(t.shell.count('browser_status'), 0);
    await t.close();
  });

  test('the slow hint after 15 s of silence, spoken once, only for the latest start', async () => {
    // The first start fails after 5 s; the retry starts again. The first
    // start's timer, due at 15 s, finds a newer start and stays silent; the
    // retry's own timer shows the hint at 20 s, spoken once however long the
    // start then takes.
    const table = storedShell();
    const first = deferred();
    let n = 0;
    table.start_engine = () => (++n === 1 ? first.promise : new Promise(() => {}));
    const t = await started(table, { clock: true });
    const spoken = [];
    await t.page.exposeFunction('__said', (x) => spoken.push(x));
    await t.page.evaluate(() => new MutationObserver(() => window.__said(document.getElementById('start-say').textContent))
      .observe(document.getElementById('start-say'), { childList: true, characterData: true, subtree: true }));
    await t.page.clock.runFor(5000);
    first.reject('boom');
    await waitCard(t.page, 'step-error');
    await t.page.click('#btn-retry');
    await t.shell.waitCall('start_engine', 2);
    await waitCard(t.page, 'step-start');
    await t.page.clock.runFor(11000);
    assert.equal(await textOf(t.page, '#start-detail'), '', 'the first start\'s timer is silent');
    await t.page.clock.runFor(4500);
    assert.equal(await textOf(t.page, '#start-detail'), 'Still starting. The first start can take up to two minutes.');
    await t.page.clock.runFor(60000);
    await settle(t.page);
    assert.deepEqual(spoken, ['Still starting. The first start can take up to two minutes.']);
    await t.close();
  });

  test('no slow hint when the browser line is already showing', async () => {
    const t = await started(storedShell(), { clock: true });
    await t.emit('browser-status', status('checking'));
    await t.page.clock.fastForward(16000);
    assert.equal(await textOf(t.page, '#start-detail'), 'Checking the screenshot browser…');
    await t.close();
  });

  test('without event listening the start goes on', async () => {
    const shell = new FakeShell(storedShell());
    const t = await open(shell, 'index.html', { api: { noListen: true } });
    await shell.waitCall('start_engine');
    assert.equal(shell.count('plugin:event|listen'), 0);
    assert.deepEqual(t.errors, []);
    await t.close();
  });
});
