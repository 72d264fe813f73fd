// The Settings page (settings.html, settings.js) in headless Chromium
// against a fake shell: opening requests, the tab keys, the switches, the
// update check and install with progress, Escape.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { setup, openPage, FakeShell, storedShell, refuse, deferred, visible, textOf, activeId, until, settle } from './harness.mjs';

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

const request = (section, check) => `window.__GLIMWADE_SETTINGS_OPEN = ${JSON.stringify({ section, check })};`;
const shownPane = (p) => p.evaluate(() => ['privacy', 'updates', 'about'].filter((n) => !document.getElementById('pane-' + n).hidden));
const selected = (p) => p.evaluate(() => [...document.querySelectorAll('[role=tab]')]
  .filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.id));
const outline = (p) => p.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);

async function open(table = storedShell(), opts = {}) {
  const shell = new FakeShell(table);
  const t = await openPage(ctx, `settings.html${opts.hash || ''}`, shell, { viewport: { width: 760, height: 540 }, ...opts });
  await until(async () => (await textOf(t.page, '#upd-version')) !== '…', 5000, 'the first paint');
  return t;
}

describe('opening', () => {
  test('no request and no fragment: Privacy, its tab focused without an outline', async () => {
    const t = await open();
    assert.deepEqual(await shownPane(t.page), ['privacy']);
    assert.deepEqual(await selected(t.page), ['tab-privacy']);
    assert.equal(await activeId(t.page), 'tab-privacy');
    assert.equal(await outline(t.page), 'none');
    assert.deepEqual(t.shell.names(), ['get_privacy', 'status']);
    assert.equal(await textOf(t.page, '#upd-version'), '0.6.3');
    assert.equal(await textOf(t.page, '#about-version'), 'Version 0.6.3');
    assert.equal(await textOf(t.page, '#nav-version'), 'GlimWade 0.6.3');
    assert.equal(await textOf(t.page, '#upd-foot'), 'GlimWade also checks once a day when it starts.');
    await t.close();
  });

  for (const [hash, pane] of [['#about', 'about'], ['#foo', 'privacy'], ['#up-dates', 'privacy']]) {
    test(`the fragment ${hash} selects ${pane}`, async () => {
      const t = await open(storedShell(), { hash });
      assert.deepEqual(await shownPane(t.page), [pane]);
      await t.close();
    });
  }

  test('check-updates on a new window: Updates, checked after the first paint', async () => {
    const table = storedShell();
    table.check_update = { state: 'up_to_date' };
    const t = await open(table, { init: request('updates', true) });
    await t.shell.waitCall('check_update');
    assert.deepEqual(await shownPane(t.page), ['updates']);
    assert.deepEqual(t.shell.names(), ['get_privacy', 'status', 'check_update']);
    await until(async () => (await textOf(t.page, '#upd-head')) === 'GlimWade is up to date.');
    assert.equal(await textOf(t.page, '#upd-text'), 'You have the latest version, 0.6.3.');
    await t.close();
  });

  test('open on a window showing About: switches and checks; while a check runs it only switches', async () => {
    const table = storedShell();
    const answer = deferred();
    table.check_update = () => answer.promise;
    const t = await open(table, { hash: '#about' });
    await t.page.evaluate(() => window.glimwadeSettings.open('updates', true));
    assert.deepEqual(await shownPane(t.page), ['updates']);
    assert.equal(await textOf(t.page, '#upd-head'), 'Checking…');
    await t.page.evaluate(() => window.glimwadeSettings.open('about', false));
    await t.page.evaluate(() => window.glimwadeSettings.open('privacy', true));
    assert.deepEqual(await shownPane(t.page), ['updates']);
    answer.resolve({ state: 'offline' });
    await until(async () => (await textOf(t.page, '#upd-head')) === 'You’re offline.');
    assert.equal(t.shell.count('check_update'), 1);
    await t.page.evaluate(() => window.glimwadeSettings.open(null, false));
    assert.deepEqual(await shownPane(t.page), ['updates'], 'no section keeps the pane shown');
    assert.equal(await activeId(t.page), 'tab-updates');
    await t.close();
  });

  test('without the page API the page keeps its initial look and sets no hook', async () => {
    const t = await openPage(ctx, 'settings.html', new FakeShell(storedShell()), { api: { none: true } });
    await settle(t.page);
    assert.deepEqual(await shownPane(t.page), []);
    assert.equal(await t.page.evaluate(() => typeof window.glimwadeSettings), 'undefined');
    await t.close();
  });

  test('failing get_privacy and status: message, switches usable and on, version Unknown', async () => {
    const table = storedShell();
    table.get_privacy = refuse('no home dir: HOME is not set');
    table.status = refuse('status failed');
    const t = await open(table);
    assert.equal(await textOf(t.page, '#privacy-msg'), 'Could not read your choice. Close Settings and open it again.');
    assert.equal(await t.page.locator('#set-updates').isEnabled(), true);
    assert.equal(await t.page.locator('#set-usage').isChecked(), true);
    assert.equal(await textOf(t.page, '#upd-version'), 'Unknown');
    assert.equal(await textOf(t.page, '#about-version'), '');
    assert.equal(await textOf(t.page, '#upd-head'), 'Not checked yet.');
    await t.close();
  });
});

describe('tabs by keyboard', () => {
  test('ArrowUp/ArrowDown wrap, Home and End jump, the focus follows with an outline', async () => {
    const t = await open();
    const steps = [['ArrowUp', 'about'], ['ArrowDown', 'privacy'], ['End', 'about'], ['Home', 'privacy'],
      ['ArrowDown', 'updates'], ['ArrowDown', 'about'], ['ArrowDown', 'privacy'], ['ArrowLeft', 'privacy'], ['ArrowRight', 'privacy']];
    for (const [key, pane] of steps) {
      await t.page.keyboard.press(key);
      assert.deepEqual(await shownPane(t.page), [pane], key);
      assert.equal(await activeId(t.page), `tab-${pane}`, key);
    }
    assert.equal(await outline(t.page), 'solid');
    const tabIndexes = await t.page.evaluate(() => [...document.querySelectorAll('[role=tab]')].map((b) => b.tabIndex));
    assert.deepEqual(tabIndexes, [0, -1, -1], 'the tab list is one stop');
    await t.close();
  });

  test('Tab leaves the tab list for the switches; a click selects without moving the focus', async () => {
    const t = await open();
    await t.page.keyboard.press('Tab');
    assert.equal(await activeId(t.page), 'set-updates');
    await t.page.keyboard.press('Tab');
    assert.equal(await activeId(t.page), 'set-usage');
    await t.page.evaluate(() => document.getElementById('tab-about').click());
    assert.deepEqual(await shownPane(t.page), ['about']);
    await t.close();
  });

  test('Escape closes the window, also while an install runs; a handled Escape does not', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.install_update = () => new Promise(() => {});
    const t = await open(table);
    await t.page.evaluate(() => document.getElementById('tab-privacy').addEventListener('keydown', (e) => e.preventDefault(), { once: true }));
    await t.page.keyboard.press('Escape');
    await settle(t.page);
    assert.equal(t.shell.count('plugin:window|close'), 0);
    await t.page.click('#tab-updates');
    await t.page.click('#btn-get');
    await t.shell.waitCall('install_update');
    await t.page.keyboard.press('Escape');
    await t.shell.waitCall('plugin:window|close');
    await t.close();
  });

  test('without a window handle Escape does nothing and throws nothing', async () => {
    const t = await open(storedShell(), { api: { noClose: true } });
    await t.page.keyboard.press('Escape');
    await settle(t.page);
    assert.deepEqual(t.errors, []);
    await t.close();
  });
});

describe('privacy switches', () => {
  test('each change saves one key and confirms it; turning updates on asks for the daily check once', async () => {
    const table = storedShell();
    table.get_privacy = { v: 1, chosen: true, updates: false, usage: true };
    const t = await open(table);
    assert.equal(await textOf(t.page, '#upd-head'), 'Check for updates is off.');
    await t.page.click('#set-usage + .track');
    await until(async () => (await textOf(t.page, '#privacy-msg')) !== '');
    assert.equal(await textOf(t.page, '#privacy-msg'), 'Saved. What was counted is deleted, here and on our server.');
    assert.deepEqual(t.shell.args('set_privacy'), [{ usage: false }]);
    assert.equal(await activeId(t.page), 'set-usage');
    await t.page.keyboard.press('Shift+Tab');
    assert.equal(await activeId(t.page), 'set-updates');
    await t.page.keyboard.press('Space');
    await until(async () => (await textOf(t.page, '#privacy-msg')) === 'Saved. GlimWade checks for updates once a day.');
    assert.deepEqual(t.shell.args('set_privacy')[1], { updates: true });
    assert.equal(t.shell.count('start_update_check'), 1);
    assert.equal(await textOf(t.page, '#upd-head'), 'Not checked yet.', 'the off state gives way to idle');
    await t.close();
  });

  test('a failed save puts the switch back, says so and keeps the focus', async () => {
    const table = storedShell();
    table.set_privacy = refuse('cannot save /home/ada/.glimwade/privacy.json: Permission denied (os error 13)');
    const t = await open(table);
    await t.page.click('#set-updates + .track');
    await until(async () => (await textOf(t.page, '#privacy-msg')) !== '');
    assert.equal(await textOf(t.page, '#privacy-msg'), 'Could not save that. Try again.');
    assert.equal(await t.page.locator('#set-updates').isChecked(), true);
    assert.equal(await activeId(t.page), 'set-updates');
    assert.ok(!(await t.page.content()).includes('privacy.json'));
    await t.close();
  });

  test('the off line links back to Privacy with a visible focus', async () => {
    const table = storedShell();
    table.get_privacy = { v: 1, chosen: true, updates: false, usage: false };
    const t = await open(table, { init: request('updates', false) });
    assert.equal(await outline(t.page), 'none', 'the tab the window opened on shows no outline');
    // Clicked with the pointer, then pressed from the keyboard: both times
    // the Privacy tab takes the focus and shows it.
    await t.page.click('#upd-text button.link');
    assert.deepEqual(await shownPane(t.page), ['privacy']);
    assert.equal(await activeId(t.page), 'tab-privacy');
    assert.equal(await outline(t.page), 'solid', 'after a click');
    assert.equal(await textOf(t.page, '#upd-foot'), 'Automatic checks are off. Check now asks only when you press it, and only with Check for updates on.');
    await t.page.click('#tab-updates');
    await t.page.locator('#upd-text button.link').focus();
    await t.page.keyboard.press('Enter');
    assert.equal(await activeId(t.page), 'tab-privacy');
    assert.equal(await outline(t.page), 'solid', 'after Enter');
    // The outline goes with the focus: a click on the tab later shows none.
    await t.page.click('#pane-privacy-title');
    await t.page.click('#tab-privacy');
    assert.equal(await outline(t.page), 'none', 'a later click on the tab');
    await t.close();
  });
});

describe('updates', () => {
  test('an update offered at start: install row, dot, no notes, one primary button; a refused install', async () => {
    const table = storedShell();
    table.get_privacy = { v: 1, chosen: true, updates: false, usage: true };
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.install_update = refuse('Updates are off or this build has no update address.');
    const t = await open(table, { init: request('updates', false) });
    assert.equal(await textOf(t.page, '#upd-head'), 'GlimWade 0.7.0 is available.');
    assert.equal(await textOf(t.page, '#upd-text'), 'You have 0.6.3.');
    assert.equal(await visible(t.page, '#upd-get'), true);
    assert.equal(await visible(t.page, '#upd-notes-wrap'), false);
    assert.equal(await visible(t.page, '#tab-updates-dot'), true);
    assert.equal(await t.page.locator('#btn-check').evaluate((b) => b.classList.contains('primary')), false);
    await t.page.click('#btn-get');
    await until(async () => (await textOf(t.page, '#upd-get-text')).startsWith('The update did not finish.'));
    assert.equal(await textOf(t.page, '#upd-get-text'), 'The update did not finish. Nothing changed. Try again, or get it from the download page.');
    assert.equal(await textOf(t.page, '#btn-get'), 'Update now');
    assert.equal(await t.page.locator('#btn-get').isEnabled(), true);
    assert.equal(await t.page.locator('#btn-check').isEnabled(), true);
    await t.page.click('#upd-get-text button.link');
    await until(() => t.visits.length === 1);
    assert.equal(t.visits[0], 'https://glimwade.app/download/');
    await t.close();
  });

  const answers = [
    [{ state: 'available', version: '1.2' }, 'The check did not work.'],
    [{ state: 'available', version: '1.2.3' + 'a'.repeat(25) }, 'The check did not work.'],
    [{ state: 'available', version: '1.2.3-beta.1', notes: null }, 'GlimWade 1.2.3-beta.1 is available.'],
    [{ state: 'surprise' }, 'The check did not work.'],
    [{ state: 'not_published' }, 'No newer version yet.'],
    [{ state: 'not_configured' }, 'Nothing to check in this build.'],
    [{ state: 'failed', error: 'TLS handshake: secret detail' }, 'The check did not work.'],
    [refuse('check_update is not available in this build'), 'The check did not work.'],
  ];
  for (const [answer, head] of answers) {
    test(`check answer ${JSON.stringify(answer)} shows "${head}"`, async () => {
      const table = storedShell();
      table.check_update = answer;
      const t = await open(table, { init: request('updates', false) });
      await t.page.click('#btn-check');
      await t.shell.waitCall('check_update');
      await until(async () => (await textOf(t.page, '#upd-head')) !== 'Checking…');
      assert.equal(await textOf(t.page, '#upd-head'), head);
      assert.ok(!(await t.page.content()).includes('secret detail'));
      assert.equal(await t.page.locator('#btn-check').isEnabled(), true);
      assert.equal(await t.page.locator('#upd-row').getAttribute('data-state'),
        head === 'The check did not work.' ? 'failed' : answer.state);
      await t.close();
    });
  }

  test('notes: the first 1,200 characters; only white space leaves them hidden', async () => {
    for (const [notes, shown] of [['n'.repeat(5000), 1200], [' \n \t\n ', 0]]) {
      const table = storedShell();
      table.check_update = { state: 'available', version: '0.7.0', notes };
      const t = await open(table, { init: request('updates', true) });
      await until(async () => (await textOf(t.page, '#upd-head')) === 'GlimWade 0.7.0 is available.');
      assert.equal(await visible(t.page, '#upd-notes-wrap'), shown > 0);
      assert.equal((await textOf(t.page, '#upd-notes')).length, shown);
      await t.close();
    }
  });

  test('install progress in percent, in MB without a size, Installing… at the end, Restarting… on the answer', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    const answer = deferred();
    table.install_update = () => answer.promise;
    const t = await open(table, { init: request('updates', false) });
    await t.page.click('#btn-get');
    await t.shell.waitCall('install_update');
    assert.deepEqual(t.shell.names().slice(-2), ['plugin:event|listen', 'install_update'], 'listening before the install');
    assert.equal(await textOf(t.page, '#btn-get'), 'Downloading…');
    assert.equal(await t.page.locator('#btn-check').isDisabled(), true);
    const steps = [
      [{ got: 524288, total: null }, 'Downloading… 0.5 MB'],
      [{ got: 10485759, total: null }, 'Downloading… 10.0 MB'],
      [{ got: 10485760 }, 'Downloading… 10 MB'],
      [{ got: 101, total: 200 }, 'Downloading… 51%'],
      [{ got: 250, total: 200 }, 'Installing…'],
    ];
    for (const [payload, label] of steps) {
      await t.emit('update-progress', payload);
      assert.equal(await textOf(t.page, '#btn-get'), label);
    }
    assert.equal(await textOf(t.page, '#upd-say'), 'Installing the update…');
    answer.resolve(null);
    await until(async () => (await textOf(t.page, '#btn-get')) === 'Restarting…');
    await t.shell.waitCall('plugin:event|unlisten');
    assert.equal(await t.page.locator('#btn-get').isDisabled(), true);
    await t.close();
  });

  test('install progress is spoken at each quarter, the end and a failure once each', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    const answer = deferred();
    table.install_update = () => answer.promise;
    const t = await open(table, { init: request('updates', false) });
    const spoken = [];
    await t.page.exposeFunction('__said', (x) => spoken.push(x));
    await t.page.evaluate(() => new MutationObserver(() => window.__said(document.getElementById('upd-say').textContent))
      .observe(document.getElementById('upd-say'), { childList: true, characterData: true, subtree: true }));
    const say = await t.page.evaluate(() => {
      const el = document.getElementById('upd-say');
      return [el.getAttribute('role'), el.closest('[hidden]') === null];
    });
    assert.deepEqual(say, ['status', true]);
    await t.page.click('#btn-get');
    await t.shell.waitCall('install_update');
    for (const got of [0, 5, 24, 25, 49, 60, 74, 99, 100, 100]) await t.emit('update-progress', { got, total: 100 });
    answer.reject('the signature does not match');
    await until(async () => (await textOf(t.page, '#btn-get')) === 'Update now');
    await settle(t.page);
    assert.deepEqual(spoken, ['Downloading the update…', 'Downloading the update: 0%', 'Downloading the update: 25%',
      'Downloading the update: 50%', 'Downloading the update: 75%', 'Installing the update…', 'The update did not finish. Nothing changed.']);
    await t.close();
  });

  test('without event listening the install still runs', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.install_update = null;
    const t = await open(table, { api: { noListen: true }, init: request('updates', false) });
    await t.page.click('#btn-get');
    await until(async () => (await textOf(t.page, '#btn-get')) === 'Restarting…');
    await t.close();
  });

  test('no update address: not_configured and its foot line', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateFeed: false };
    const t = await open(table);
    assert.equal(await textOf(t.page, '#upd-head'), 'Nothing to check in this build.');
    assert.equal(await textOf(t.page, '#upd-foot'), 'Updates will be offered here once this build has an update address.');
    await t.close();
  });
});
