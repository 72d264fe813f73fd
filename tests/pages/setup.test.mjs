// The setup page (index.html, app.js) in headless Chromium against a fake
// shell: the boot order and the move, privacy and project questions.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  setup, openPage, FakeShell, storedShell, freshShell, refuse, deferred, visible, textOf, activeId, until, settle,
  shownCard, waitCard, outlineOf,
} from './harness.mjs';

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

const open = (shell, page = 'index.html', opts = {}) => openPage(ctx, page, shell, opts);

describe('boot', () => {
  test('first start: privacy, project, then the engine start, keyboard only, in this order', async () => {
    const shell = new FakeShell(freshShell());
    const t = await open(shell);
    await waitCard(t.page, 'step-privacy');
    assert.equal(await activeId(t.page), 'btn-privacy-continue');
    assert.equal(await outlineOf(t.page), 'none', 'a card focuses its button without an outline');
    assert.equal(await t.page.locator('#first-updates').isChecked(), true);
    assert.equal(await t.page.locator('#first-usage').isChecked(), true);
    await t.page.keyboard.press('Enter');
    await waitCard(t.page, 'step-project');
    assert.equal(await textOf(t.page, '#project-path'), '/home/ada/GlimWade');
    assert.equal(await activeId(t.page), 'btn-project-use');
    await t.page.keyboard.press('Enter');
    await shell.waitCall('start_engine');
    await waitCard(t.page, 'step-start');
    assert.equal(await textOf(t.page, '#start-text'), 'Starting GlimWade…');
    assert.deepEqual(shell.names().filter((n) => !n.startsWith('plugin:')),
      ['status', 'get_privacy', 'set_privacy', 'start_update_check', 'get_project', 'set_project', 'start_engine']);
    assert.deepEqual(shell.args('set_privacy'), [{ updates: true, usage: true }]);
    assert.deepEqual(shell.args('set_project'), [{ path: '/home/ada/GlimWade' }]);
    assert.deepEqual(shell.args('start_engine'), [{}]);
    assert.deepEqual(t.errors, []);
    await t.close();
  });

  test('stored choices: no card asks anything and the engine starts without a click', async () => {
    const shell = new FakeShell(storedShell());
    const t = await open(shell);
    await shell.waitCall('start_engine');
    assert.deepEqual(shell.names().filter((n) => !n.startsWith('plugin:')),
      ['status', 'get_privacy', 'start_update_check', 'get_project', 'start_engine']);
    assert.deepEqual(await shownCard(t.page), ['step-start']);
    await t.close();
  });

  test('without the page API the page stays empty', async () => {
    const t = await open(new FakeShell(storedShell()), 'index.html', { api: { none: true } });
    await settle(t.page);
    assert.equal(await visible(t.page, '#setup'), false);
    assert.equal(t.errors.length, 1);
    await t.close();
  });

  test('a press of Try again while a boot runs starts no second boot', async () => {
    const table = storedShell();
    let statusCalls = 0;
    const held = deferred();
    table.status = () => (++statusCalls === 1 ? refuse('no home dir: HOME is not set') : held.promise);
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-error');
    await settle(t.page);
    const before = shell.count('status'); // the boot's, and the update hint's own
    await t.page.click('#btn-retry');
    await shell.waitCall('status', before + 1);
    assert.equal(await t.page.locator('#btn-retry').isDisabled(), true);
    await t.page.evaluate(() => { document.getElementById('btn-retry').click(); document.getElementById('btn-retry').click(); });
    await settle(t.page);
    assert.equal(shell.count('status'), before + 1);
    held.resolve(storedShell().status);
    await shell.waitCall('start_engine');
    await t.close();
  });
});

describe('privacy card', () => {
  test('two quick presses of Continue save once; both switches off are sent as off', async () => {
    const table = freshShell();
    const answer = deferred();
    table.set_privacy = () => answer.promise;
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-privacy');
    await t.page.click('#step-privacy label.switch:nth-of-type(1)');
    await t.page.click('#step-privacy label.switch:nth-of-type(2)');
    await t.page.evaluate(() => {
      const b = document.getElementById('btn-privacy-continue');
      b.click();
      b.click();
    });
    await settle(t.page);
    assert.equal(shell.count('set_privacy'), 1);
    assert.deepEqual(shell.args('set_privacy')[0], { updates: false, usage: false });
    assert.equal(shell.count('start_update_check'), 0, 'no update check before the choice is saved');
    answer.resolve({ v: 1, chosen: true, updates: false, usage: false });
    await shell.waitCall('get_project');
    await t.close();
  });

  test('a refused save shows its own sentence with the shell\'s reason under it, keeps the question and sends the switches as they are then', async () => {
    const table = freshShell();
    const why = 'cannot save /home/ada/.glimwade/privacy.json: Is a directory (os error 21)';
    let n = 0;
    table.set_privacy = (a) => (++n === 1 ? refuse(why) : { v: 1, chosen: true, ...a });
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-privacy');
    await t.page.click('#btn-privacy-continue');
    await until(async () => (await textOf(t.page, '#privacy-msg')) !== '');
    assert.equal(await t.page.locator('#privacy-msg').innerText(), `Could not save your choice. Press Continue to try again.\n${why}`);
    assert.equal(await textOf(t.page, '#privacy-msg .why'), why, 'the reason stands on a line of its own');
    assert.ok(t.logs.some((l) => l.text.includes('set_privacy') && l.text.includes('privacy.json')), 'it goes to the console too');
    assert.equal(await activeId(t.page), 'btn-privacy-continue');
    assert.equal(await t.page.locator('#btn-privacy-continue').isEnabled(), true);
    await t.page.keyboard.press('Shift+Tab');
    await t.page.keyboard.press('Space');
    assert.equal(await t.page.locator('#first-usage').isChecked(), false);
    await t.page.click('#btn-privacy-continue');
    await shell.waitCall('get_project');
    assert.deepEqual(shell.args('set_privacy')[1], { updates: true, usage: false });
    assert.equal(await textOf(t.page, '#privacy-msg'), '', 'a press empties the line and its reason');
    await t.close();
  });

  test('a refusal without a text shows the sentence alone', async () => {
    const table = freshShell();
    table.set_privacy = refuse('');
    const t = await open(new FakeShell(table));
    await waitCard(t.page, 'step-privacy');
    await t.page.click('#btn-privacy-continue');
    await until(async () => (await textOf(t.page, '#privacy-msg')) !== '');
    assert.equal(await t.page.locator('#privacy-msg').innerText(), 'Could not save your choice. Press Continue to try again.');
    assert.equal(await t.page.locator('#privacy-msg .why').count(), 0);
    await t.close();
  });
});

describe('project card', () => {
  test('a canceled pick changes nothing; a chosen folder is used', async () => {
    const table = freshShell();
    table.get_privacy = storedShell().get_privacy;
    let picks = 0;
    table.pick_folder = () => (++picks === 1 ? null : '/srv/site');
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-project');
    await t.page.click('#btn-project-pick');
    await shell.waitCall('pick_folder');
    await settle(t.page);
    assert.equal(await textOf(t.page, '#project-path'), '/home/ada/GlimWade');
    assert.equal(await textOf(t.page, '#project-msg'), '');
    assert.deepEqual(shell.args('pick_folder')[0], { title: 'Choose your project folder' });
    await t.page.click('#btn-project-pick');
    await until(async () => (await textOf(t.page, '#project-path')) === '/srv/site');
    assert.equal(await activeId(t.page), 'btn-project-use');
    await t.page.click('#btn-project-use');
    await shell.waitCall('start_engine');
    assert.deepEqual(shell.args('set_project'), [{ path: '/srv/site' }]);
    await t.close();
  });

  for (const [refusal, shown] of [
    ['/srv/site is a file, not a folder.', '/srv/site is a file, not a folder.'],
    ['', 'Could not use that folder. Choose another one.'],
  ]) {
    test(`a refused folder (${JSON.stringify(refusal)}) shows "${shown}" and keeps both buttons`, async () => {
      const table = freshShell();
      table.get_privacy = storedShell().get_privacy;
      table.set_project = refuse(refusal);
      table.pick_folder = () => refuse('pick_folder is not available in this build');
      const shell = new FakeShell(table);
      const t = await open(shell);
      await waitCard(t.page, 'step-project');
      await t.page.click('#btn-project-use');
      await until(async () => (await textOf(t.page, '#project-msg')) !== '');
      assert.equal(await textOf(t.page, '#project-msg'), shown);
      assert.equal(await t.page.locator('#btn-project-use').isEnabled(), true);
      await t.page.click('#btn-project-pick');
      await shell.waitCall('pick_folder');
      await settle(t.page);
      assert.equal(await textOf(t.page, '#project-path'), '/home/ada/GlimWade', 'a failing chooser counts as no choice');
      assert.deepEqual(await shownCard(t.page), ['step-project']);
      await t.close();
    });
  }
});

describe('project folder that cannot be used at the start', () => {
  const LONG = '/home/ada/' + 'a'.repeat(300);
  for (const [what, path, error] of [
    ['a file', '/home/ada/notes.txt', 'cannot create the project folder /home/ada/notes.txt: File exists (os error 17)'],
    ['a name too long', LONG, `cannot create the project folder ${LONG}: File name too long (os error 36)`],
    // Would make an access card ("cannot save its files") without the folder's own card.
    ['a read-only place', '/srv/site', 'cannot create the project folder /srv/site: Permission denied (os error 13)'],
  ]) {
    test(`${what}: the project card comes back with the reason; another folder starts again`, async () => {
      const table = storedShell();
      table.get_project = { path, chosen: true, default: '/home/ada/GlimWade' };
      let starts = 0;
      table.start_engine = () => (++starts === 1 ? refuse(error) : new Promise(() => {}));
      table.pick_folder = '/home/ada/Sites/shop';
      const shell = new FakeShell(table);
      const t = await open(shell);
      await waitCard(t.page, 'step-project');
      assert.equal(await textOf(t.page, '#project-path'), path);
      assert.equal(await t.page.locator('#project-msg').innerText(),
        `GlimWade could not start in this folder. Choose another one.\n${error}`);
      assert.equal(await activeId(t.page), 'btn-project-pick', 'the way out has the focus');
      assert.equal(await outlineOf(t.page), 'none');
      assert.deepEqual(shell.names().filter((c) => c === 'get_project' || c === 'start_engine'),
        ['get_project', 'start_engine', 'get_project'], 'the folder is asked for again');
      await t.page.keyboard.press('Enter');
      await until(async () => (await textOf(t.page, '#project-path')) === '/home/ada/Sites/shop');
      assert.equal(await textOf(t.page, '#project-msg'), '', 'the pick empties the line and its reason');
      assert.equal(await activeId(t.page), 'btn-project-use');
      await t.page.keyboard.press('Enter');
      await shell.waitCall('start_engine', 2);
      assert.deepEqual(shell.args('set_project'), [{ path: '/home/ada/Sites/shop' }]);
      await waitCard(t.page, 'step-start');
      await t.close();
    });
  }

  test('Use this folder again with the same folder shows the shell\'s refusal; a second start failure of the folder asks again', async () => {
    const table = storedShell();
    table.get_project = { path: '/home/ada/notes.txt', chosen: true, default: '/home/ada/GlimWade' };
    const error = 'cannot create the project folder /home/ada/notes.txt: File exists (os error 17)';
    table.start_engine = refuse(error);
    let saves = 0;
    table.set_project = (a) => (++saves === 1 ? refuse('/home/ada/notes.txt is a file, not a folder.') : { path: a.path, chosen: true, default: null });
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-project');
    await t.page.click('#btn-project-use');
    await until(async () => (await textOf(t.page, '#project-msg')) === '/home/ada/notes.txt is a file, not a folder.');
    assert.equal(await t.page.locator('#project-msg .why').count(), 0);
    await t.page.click('#btn-project-use');
    await shell.waitCall('start_engine', 2);
    await until(async () => (await textOf(t.page, '#project-msg')).startsWith('GlimWade could not start in this folder.'));
    assert.deepEqual(await shownCard(t.page), ['step-project']);
    assert.equal(await t.page.isHidden('#step-error'), true, 'never the failure card with its reinstall advice');
    await t.close();
  });

  test('other start failures still make the failure card', async () => {
    const table = storedShell();
    table.start_engine = refuse('cannot create /home/ada/.glimwade: File exists (os error 17)');
    const t = await open(new FakeShell(table));
    await waitCard(t.page, 'step-error');
    await t.close();
  });
});

describe('move card', () => {
  test('runsFrom null, unknown or a state this system never reports asks nothing', async () => {
    for (const runsFrom of [null, 'usr-local', 'translocated']) {
      const table = storedShell();
      table.status = { ...table.status, runsFrom, canMove: true };
      const shell = new FakeShell(table);
      const t = await open(shell);
      await shell.waitCall('start_engine');
      assert.equal(shell.names()[1], 'get_privacy');
      await t.close();
    }
  });

  test('a removable drive that cannot move offers only Continue anyway, in words true on this system', async () => {
    const table = storedShell();
    table.status = { ...table.status, runsFrom: 'disk-image', canMove: false };
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-move');
    assert.equal(await visible(t.page, '#btn-move'), false);
    assert.equal(await textOf(t.page, '#move-help'),
      'GlimWade is running from a removable drive or a mounted image. Once that is removed, GlimWade and the AI tools you connect to it stop working. ' +
      'Quit GlimWade, copy its folder into Applications in your home folder, and open it from there.');
    assert.equal(await activeId(t.page), 'btn-move-continue');
    await t.page.keyboard.press('Enter');
    await shell.waitCall('start_engine');
    await t.close();
  });

  test('a failed move hides Move, Continue anyway goes on, and a retry does not ask again', async () => {
    const table = storedShell();
    table.status = { ...table.status, runsFrom: 'disk-image', canMove: true };
    table.move_to_applications = refuse('GlimWade does not run from an app.');
    let starts = 0;
    table.start_engine = () => (++starts === 1 ? refuse('engine exited with status 1') : new Promise(() => {}));
    const shell = new FakeShell(table);
    const t = await open(shell);
    await waitCard(t.page, 'step-move');
    assert.equal(await activeId(t.page), 'btn-move');
    await t.page.keyboard.press('Enter');
    await until(async () => (await textOf(t.page, '#move-msg')).startsWith('GlimWade could not move itself.'));
    assert.equal(await visible(t.page, '#btn-move'), false);
    assert.equal(await activeId(t.page), 'btn-move-continue');
    await t.page.click('#btn-move-continue');
    await waitCard(t.page, 'step-error');
    await t.page.click('#btn-retry');
    await shell.waitCall('start_engine', 2);
    assert.equal(shell.count('move_to_applications'), 1);
    assert.equal(shell.count('status'), 2);
    await t.close();
  });
});

