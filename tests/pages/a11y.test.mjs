// Keyboard and screen-reader pass over both pages in headless Chromium:
// the Tab order of every card and pane, a name on every control, live
// regions on the status lines, checked against Chromium's own accessibility
// tree (dumped to build/artifacts/pages/ for review); and axe-core's rules
// over every card and pane (its findings dumped beside the trees).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { setup, openPage, FakeShell, storedShell, freshShell, refuse, until, settle, artifactsDir } from './harness.mjs';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

// The ids (or tag names) Tab visits from the top of the page, until it wraps.
async function tabOrder(p, limit = 20) {
  // Start from a stand-in stop at the very top of the document.
  await p.evaluate(() => {
    const top = document.createElement('span');
    top.id = '__top';
    top.tabIndex = 0;
    document.body.prepend(top);
    top.focus();
  });
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await p.keyboard.press('Tab');
    const id = await p.evaluate(() => {
      const a = document.activeElement;
      return !a || a === document.body ? null : a.id || a.tagName.toLowerCase();
    });
    if (!id || id === '__top' || seen.includes(id)) break;
    seen.push(id);
  }
  await p.evaluate(() => document.getElementById('__top').remove());
  return seen;
}

// Chromium's accessibility tree of the page, as flat nodes.
async function axTree(t, name) {
  const cdp = await t.context.newCDPSession(t.page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  fs.writeFileSync(path.join(artifactsDir, `ax-${name}.json`), JSON.stringify(nodes, null, 1));
  return nodes.filter((n) => !n.ignored).map((n) => {
    const props = Object.fromEntries((n.properties || []).map((p) => [p.name, p.value && p.value.value]));
    return { role: n.role && n.role.value, name: (n.name && n.name.value) || '', description: (n.description && n.description.value) || '', props };
  });
}

// axe-core's violations on the page as it is now, dumped to the artifacts;
// the pages' policy admits no inline script, so axe is evaluated, not added.
async function axeViolations(t, name) {
  await t.page.evaluate(axeSource);
  const result = await t.page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  fs.writeFileSync(path.join(artifactsDir, `axe-${name}.json`), JSON.stringify(result.violations, null, 1));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

function assertNamedControls(nodes, where) {
  const controls = nodes.filter((n) => ['button', 'switch', 'link', 'tab', 'checkbox'].includes(n.role));
  assert.ok(controls.length > 0, `${where}: no controls in the tree`);
  for (const c of controls) assert.notEqual(c.name.trim(), '', `${where}: a ${c.role} without a name`);
  return controls;
}

describe('setup page', () => {
  test('privacy card: switches then Continue in Tab order, named, with live status lines', async () => {
    const t = await openPage(ctx, 'index.html', new FakeShell(freshShell()));
    await until(() => t.page.evaluate(() => !document.getElementById('step-privacy').hidden));
    assert.deepEqual(await tabOrder(t.page), ['first-updates', 'first-usage', 'btn-privacy-continue']);
    const nodes = await axTree(t, 'setup-privacy');
    const controls = assertNamedControls(nodes, 'privacy card');
    // Named by the title alone, described by the sentence below it.
    assert.deepEqual(controls.filter((c) => c.role === 'switch').map((c) => [c.name, c.description.split(' ').slice(0, 3).join(' '), c.props.checked]),
      [['Check for updates', 'Asks once a', 'true'], ['Share anonymous usage data', 'How many projects,', 'true']]);
    // Continue, where the focus starts, tells what it will save.
    const cont = () => nodes.find((n) => n.role === 'button' && n.name === 'Continue');
    assert.equal(cont().description, 'Check for updates: on. Share anonymous usage data: on.');
    assert.ok(!nodes.some((n) => n.role === 'image' || n.role === 'graphics-document'), 'the mark is hidden from the tree');
    await t.page.click('label:has(#first-usage)');
    const after = await axTree(t, 'setup-privacy-usage-off');
    assert.equal(after.find((n) => n.role === 'button' && n.name === 'Continue').description,
      'Check for updates: on. Share anonymous usage data: off.');
    await t.close();
  });

  test('project card: Use, then Choose another folder', async () => {
    const table = freshShell();
    table.get_privacy = storedShell().get_privacy;
    const t = await openPage(ctx, 'index.html', new FakeShell(table));
    await until(() => t.page.evaluate(() => !document.getElementById('step-project').hidden));
    assert.deepEqual(await tabOrder(t.page), ['btn-project-use', 'btn-project-pick']);
    const nodes = await axTree(t, 'setup-project');
    assertNamedControls(nodes, 'project card');
    const use = nodes.find((n) => n.role === 'button' && n.name === 'Use this folder');
    assert.ok(use.description.startsWith('/home/ada/GlimWade Pick the folder'), use.description);
    // A folder chosen with the dialog becomes the description.
    t.shell.table.pick_folder = '/home/ada/Sites/shop';
    await t.page.click('#btn-project-pick');
    await until(async () => (await t.page.textContent('#project-path')) === '/home/ada/Sites/shop');
    const again = await axTree(t, 'setup-project-picked');
    assert.ok(again.find((n) => n.role === 'button' && n.name === 'Use this folder').description.startsWith('/home/ada/Sites/shop '));
    await t.close();
  });

  test('start card: status lines are polite live regions; the download buttons come in order', async () => {
    const shell = new FakeShell(storedShell());
    const t = await openPage(ctx, 'index.html', shell);
    await shell.waitCall('start_engine');
    await until(() => shell.count('plugin:event|listen') >= 2);
    await t.emit('browser-status', { phase: 'downloading', version: null, error: null, progress: '30%' });
    await settle(t.page);
    assert.deepEqual(await tabOrder(t.page), ['btn-dl-cancel']);
    const nodes = await axTree(t, 'setup-start');
    const status = nodes.filter((n) => n.role === 'status');
    assert.ok(status.length >= 2, JSON.stringify(status));
    for (const s of status) assert.equal(s.props.live, 'polite');
    assert.ok(nodes.some((n) => n.role === 'progressbar' && n.name === 'Browser download'));
    assert.ok(!nodes.some((n) => n.name.startsWith('Downloading the screenshot browser: 30%') && n.role === 'paragraph'),
      'the visible detail line is hidden from the tree; the spoken line speaks');
    await t.close();
  });

  test('failure card: Try again, the support links, Details', async () => {
    const table = storedShell();
    table.start_engine = refuse('boom');
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    const t = await openPage(ctx, 'index.html', new FakeShell(table));
    await until(() => t.page.evaluate(() => !document.getElementById('update-hint').hidden));
    assert.deepEqual(await tabOrder(t.page), ['btn-retry', 'btn-update-page', 'btn-diagnostics', 'link-support', 'summary']);
    const nodes = await axTree(t, 'setup-error');
    assertNamedControls(nodes, 'failure card');
    const retry = nodes.find((n) => n.role === 'button' && n.name === 'Try again');
    assert.ok(retry);
    await t.close();
  });
});

describe('Settings page', () => {
  test('Privacy: the tab list is one stop, then both switches; tabs and switches are named', async () => {
    const t = await openPage(ctx, 'settings.html', new FakeShell(storedShell()), { viewport: { width: 760, height: 540 } });
    await until(async () => (await t.page.textContent('#upd-version')) !== '…');
    assert.deepEqual(await tabOrder(t.page), ['tab-privacy', 'set-updates', 'set-usage']);
    const nodes = await axTree(t, 'settings-privacy');
    const controls = assertNamedControls(nodes, 'Settings');
    assert.deepEqual(controls.filter((c) => c.role === 'tab').map((c) => [c.name, c.props.selected]),
      [['Privacy', true], ['Updates', false], ['About', false]]);
    assert.ok(nodes.some((n) => n.role === 'tablist' && n.props.orientation === 'vertical'));
    assert.ok(nodes.some((n) => n.role === 'navigation' && n.name === 'Settings'));
    assert.deepEqual(controls.filter((c) => c.role === 'switch').map((c) => [c.name, c.description.split(' ').slice(0, 3).join(' ')]),
      [['Check for updates', 'Asks once a'], ['Share anonymous usage data', 'How many projects,']]);
    await t.close();
  });

  test('Updates: Check now, then Update now; the result line is a live region; the dot speaks', async () => {
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    const t = await openPage(ctx, 'settings.html#updates', new FakeShell(table), { viewport: { width: 760, height: 540 } });
    await until(async () => (await t.page.textContent('#upd-head')) === 'GlimWade 0.7.0 is available.');
    assert.deepEqual(await tabOrder(t.page), ['tab-updates', 'btn-check', 'btn-get']);
    const nodes = await axTree(t, 'settings-updates');
    assertNamedControls(nodes, 'Updates');
    const status = nodes.find((n) => n.role === 'status');
    assert.ok(status && status.props.live === 'polite');
    assert.ok(nodes.some((n) => n.role === 'tab' && n.name.includes('a newer version is available')));
    await t.close();
  });

  test('About: both links in order and named', async () => {
    const t = await openPage(ctx, 'settings.html#about', new FakeShell(storedShell()), { viewport: { width: 760, height: 540 } });
    await settle(t.page);
    assert.deepEqual(await tabOrder(t.page), ['tab-about', 'link-site', 'link-mail']);
    const nodes = await axTree(t, 'settings-about');
    const links = nodes.filter((n) => n.role === 'link').map((n) => n.name);
    assert.deepEqual(links, ['glimwade.app', 'help@glimwade.app']);
    await t.close();
  });
});

describe('axe-core finds nothing', () => {
  // Each Settings state a user can reach: the three panes, a message under
  // the switches, every row of the Updates pane (the off line's link button,
  // an update with its notes and install row, an install that failed).
  const settingsStates = [
    ['privacy', '', (table) => { table.set_privacy = refuse('cannot save /home/ada/.glimwade/privacy.json: Is a directory'); },
      async (t) => { await t.page.click('label:has(#set-usage)'); await until(() => t.page.textContent('#privacy-msg')); }],
    ['updates-off', '#updates', (table) => { table.get_privacy = { v: 1, chosen: true, updates: false, usage: true }; }],
    ['updates-available', '#updates', (table) => {
      table.status = { ...table.status, updateAvailable: '0.7.0' };
      table.check_update = { state: 'available', version: '0.7.0', notes: 'Faster starts.\nFewer surprises.' };
      table.install_update = refuse('the download failed');
    }, async (t) => {
      await t.page.click('#btn-check');
      await until(async () => !(await t.page.isHidden('#upd-notes-wrap')));
      await t.page.click('#btn-get');
      await until(async () => (await t.page.textContent('#upd-get-text')).startsWith('The update did not finish.'));
    }],
    ['about', '#about', () => {}],
  ];
  // Each card of the setup page.
  const setupStates = [
    ['privacy', freshShell(), 'step-privacy'],
    ['project', { ...storedShell(), get_project: { path: '/home/ada/GlimWade', chosen: false, default: '/home/ada/GlimWade' } }, 'step-project'],
    ['move', { ...storedShell(), status: { ...storedShell().status, runsFrom: 'disk-image', canMove: true } }, 'step-move'],
    ['start', storedShell(), 'step-start'],
    ['error', { ...storedShell(), start_engine: refuse('boom'), status: { ...storedShell().status, updateAvailable: '0.7.0' } }, 'step-error'],
  ];
  for (const [name, table, card] of setupStates) {
    test(`setup page, ${name} card`, async () => {
      const t = await openPage(ctx, 'index.html', new FakeShell(table));
      await until(() => t.page.evaluate((id) => !document.getElementById(id).hidden, card));
      await settle(t.page);
      assert.deepEqual(await axeViolations(t, `setup-${name}`), []);
      await t.close();
    });
  }

  for (const [name, hash, prepare, act] of settingsStates) {
    test(`Settings, ${name}`, async () => {
      const table = storedShell();
      prepare(table);
      const t = await openPage(ctx, `settings.html${hash}`, new FakeShell(table), { viewport: { width: 760, height: 540 } });
      await until(async () => (await t.page.textContent('#upd-version')) !== '…');
      if (act) await act(t);
      await settle(t.page);
      assert.deepEqual(await axeViolations(t, `settings-${name}`), []);
      await t.close();
    });
  }
});
