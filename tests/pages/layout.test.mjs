// The design of both pages in headless Chromium: the smallest main window
// and a large one, light and dark; the compact layout's bounds; the
// embedded fonts; the state hooks of the style sheets. Screenshots of every
// card and pane go to build/artifacts/pages/ for a person to look at.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { setup, openPage, FakeShell, storedShell, freshShell, refuse, until, settle, artifactsDir } from './harness.mjs';

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

const SIZES = [[390, 540], [1360, 900]];
const SCHEMES = ['light', 'dark'];
const shot = (t, name) => t.page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });

// Overflow, fonts and the visible card, measured in the page.
// A face starts loading only once laid-out text needs it: the page is laid
// out first, then every face that started is waited for until it settled.
const measure = (p) => p.evaluate(async () => {
  void document.documentElement.getBoundingClientRect();
  await document.fonts.ready;
  await Promise.all([...document.fonts].map((f) => (f.status === 'unloaded' ? null : f.loaded.catch(() => {}))));
  const fonts = {};
  for (const f of document.fonts) fonts[`${f.family.replace(/"/g, '')} ${f.weight}`] = f.status;
  const doc = document.documentElement;
  const wide = [...document.querySelectorAll('body *')].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && (r.right > innerWidth + 0.5 || r.left < -0.5) && !e.closest('.sr-only');
  }).map((e) => e.id || e.className || e.tagName);
  return { scrollWidth: doc.scrollWidth, scrollHeight: doc.scrollHeight, innerWidth, innerHeight, wide, fonts };
});

async function setupCard(card, size, scheme) {
  const table = card === 'privacy' ? freshShell() : storedShell();
  if (card === 'project') {
    table.get_project = { path: '/home/ada/Projects/' + 'a-very-long-folder-name-without-spaces'.repeat(4), chosen: false, default: null };
  }
  if (card === 'error') {
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.start_engine = refuse('the engine did not answer within 120 s\n' + 'engine log line with a long token '.repeat(30) + '→ arrow');
  }
  const shell = new FakeShell(table);
  const t = await openPage(ctx, 'index.html', shell, { viewport: { width: size[0], height: size[1] }, colorScheme: scheme });
  const id = { privacy: 'step-privacy', project: 'step-project', start: 'step-start', error: 'step-error' }[card];
  await until(() => t.page.evaluate((i) => !document.getElementById(i).hidden, id), 5000, card);
  if (card === 'start') {
    await until(() => shell.count('plugin:event|listen') >= 2);
    await t.emit('browser-status', { phase: 'downloading', version: null, error: null, progress: '45% of 150.5 MiB' });
  }
  if (card === 'error') await t.page.evaluate(() => { document.querySelector('.details').open = true; });
  await settle(t.page);
  return t;
}

describe('setup page at the smallest and a large window', () => {
  for (const size of SIZES) {
    for (const scheme of SCHEMES) {
      test(`${size.join('x')} ${scheme}: every card fits its width; the privacy card fits whole at the smallest`, async () => {
        for (const card of ['privacy', 'project', 'start', 'error']) {
          const t = await setupCard(card, size, scheme);
          const m = await measure(t.page);
          assert.ok(m.scrollWidth <= m.innerWidth, `${card}: page ${m.scrollWidth} wide in ${m.innerWidth}`);
          assert.deepEqual(m.wide, [], `${card}: elements beyond the window's width`);
          assert.equal(m.fonts['Manrope 200 800'], 'loaded', `${card}: ${JSON.stringify(m.fonts)}`);
          if (card === 'project' || card === 'error') assert.equal(m.fonts['IBM Plex Mono 400'], 'loaded', JSON.stringify(m.fonts));
          if (card === 'privacy') {
            const bottom = await t.page.locator('#btn-privacy-continue').evaluate((b) => b.getBoundingClientRect().bottom);
            assert.ok(bottom <= m.innerHeight, `Continue ends at ${bottom} in ${m.innerHeight}`);
            assert.ok(m.scrollHeight <= m.innerHeight, `the page is ${m.scrollHeight} high in ${m.innerHeight}`);
          }
          await shot(t, `setup-${card}-${size.join('x')}-${scheme}`);
          await t.close();
        }
      });
    }
  }

  test('the move card and the runtime card at the smallest window', async () => {
    const table = storedShell();
    table.status = { ...table.status, runsFrom: 'disk-image', canMove: true };
    const t = await openPage(ctx, 'index.html', new FakeShell(table), { viewport: { width: 390, height: 540 } });
    await until(() => t.page.evaluate(() => !document.getElementById('step-move').hidden));
    const m = await measure(t.page);
    assert.ok(m.scrollWidth <= m.innerWidth);
    await shot(t, 'setup-move-390x540-light');
    await t.close();
  });
});

describe('compact layout', () => {
  const cases = [[390, 720, '32px'], [480, 800, '32px'], [481, 721, '44px'], [1360, 900, '44px']];
  for (const [w, h, size] of cases) {
    test(`${w}x${h}: title ${size}`, async () => {
      const t = await openPage(ctx, 'index.html', new FakeShell(freshShell()), { viewport: { width: w, height: h } });
      await until(() => t.page.evaluate(() => !document.getElementById('step-privacy').hidden));
      const got = await t.page.evaluate(() => ({
        h1: getComputedStyle(document.querySelector('#setup h1')).fontSize,
        mark: [document.querySelector('.mark').getBoundingClientRect().width, document.querySelector('.mark').getBoundingClientRect().height],
      }));
      assert.equal(got.h1, size);
      assert.deepEqual(got.mark, size === '32px' ? [27, 32] : [38, 45]);
      await t.close();
    });
  }

  test('the Settings window, small enough to match the query, keeps its own titles', async () => {
    const t = await openPage(ctx, 'settings.html#about', new FakeShell(storedShell()), { viewport: { width: 760, height: 540 } });
    await settle(t.page);
    const got = await t.page.evaluate(() => getComputedStyle(document.querySelector('.about-hero h1')).fontSize);
    assert.equal(got, '36px');
    await t.close();
  });
});

describe('style rules', () => {
  test('hidden wins, empty status lines take no room, a small status line stays 14px', async () => {
    const t = await openPage(ctx, 'index.html', new FakeShell(storedShell()), { viewport: { width: 760, height: 800 } });
    await until(() => t.page.evaluate(() => !document.getElementById('step-start').hidden));
    const got = await t.page.evaluate(() => {
      const msg = document.getElementById('diagnostics-msg');
      const empty = msg.getBoundingClientRect().height;
      msg.textContent = 'Copied.';
      return {
        bar: getComputedStyle(document.getElementById('start-bar')).display,
        row: getComputedStyle(document.getElementById('start-browser')).display,
        empty,
        small: getComputedStyle(msg).fontSize,
      };
    });
    assert.deepEqual(got, { bar: 'none', row: 'none', empty: 0, small: '14px' });
    await t.close();
  });

  test('dark: the primary button keeps cobalt and white; links and focus turn the lifted cobalt', async () => {
    const t = await openPage(ctx, 'index.html?stopped=1', new FakeShell(storedShell()), { colorScheme: 'dark' });
    await until(() => t.page.evaluate(() => !document.getElementById('step-error').hidden));
    const got = await t.page.evaluate(() => ({
      bg: getComputedStyle(document.getElementById('btn-retry')).backgroundColor,
      fg: getComputedStyle(document.getElementById('btn-retry')).color,
      link: getComputedStyle(document.getElementById('link-support')).color,
      page: getComputedStyle(document.body).backgroundColor,
    }));
    assert.deepEqual(got, { bg: 'rgb(0, 71, 255)', fg: 'rgb(255, 255, 255)', link: 'rgb(166, 185, 255)', page: 'rgb(11, 11, 11)' });
    await t.page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(242, 237, 223)', 'recoloured at once');
    await t.close();
  });

  test('reduced motion slows the spinner to 2.4s and drops button transitions', async () => {
    const t = await openPage(ctx, 'index.html', new FakeShell(storedShell()), { reducedMotion: 'reduce' });
    await until(() => t.page.evaluate(() => !document.getElementById('step-start').hidden));
    const got = await t.page.evaluate(() => ({
      spin: getComputedStyle(document.getElementById('start-text'), '::before').animationDuration,
      button: getComputedStyle(document.getElementById('btn-retry')).transitionDuration,
    }));
    assert.deepEqual(got, { spin: '2.4s', button: '0s' });
    await t.close();
  });

  test('a long details text scrolls inside its 220px frame', async () => {
    const table = storedShell();
    table.start_engine = refuse('line\n'.repeat(200));
    const t = await openPage(ctx, 'index.html', new FakeShell(table));
    await until(() => t.page.evaluate(() => !document.getElementById('step-error').hidden));
    const h = await t.page.evaluate(() => {
      document.querySelector('.details').open = true;
      const log = document.getElementById('error-text');
      return [log.getBoundingClientRect().height, log.scrollHeight > log.clientHeight];
    });
    assert.equal(h[0], 220);
    assert.equal(h[1], true);
    await t.close();
  });
});

describe('Settings window', () => {
  for (const size of [[760, 540], [1360, 900]]) {
    for (const scheme of SCHEMES) {
      test(`${size.join('x')} ${scheme}: panes fit, the window never scrolls, fonts are the embedded ones`, async () => {
        const table = storedShell();
        table.status = { ...table.status, updateAvailable: '0.7.0' };
        for (const pane of ['privacy', 'updates', 'about']) {
          const t = await openPage(ctx, `settings.html#${pane}`, new FakeShell(table), { viewport: { width: size[0], height: size[1] }, colorScheme: scheme });
          await until(async () => (await t.page.textContent('#upd-version')) !== '…');
          const m = await measure(t.page);
          assert.ok(m.scrollWidth <= m.innerWidth, `${pane}: ${m.scrollWidth} in ${m.innerWidth}`);
          assert.ok(m.scrollHeight <= m.innerHeight, `${pane}: the window scrolls`);
          assert.deepEqual(m.wide, [], pane);
          assert.equal(m.fonts['Manrope 200 800'], 'loaded');
          assert.equal(m.fonts['IBM Plex Mono 400'], 'loaded', JSON.stringify(m.fonts));
          if (pane === 'updates') assert.equal(m.fonts['IBM Plex Mono 500'], 'loaded', JSON.stringify(m.fonts));
          await shot(t, `settings-${pane}-${size.join('x')}-${scheme}`);
          await t.close();
        }
      });
    }
  }

  test('the selected tab keeps its ring when hovered; a script-focused pane shows no outline', async () => {
    const t = await openPage(ctx, 'settings.html', new FakeShell(storedShell()), { viewport: { width: 760, height: 540 } });
    await settle(t.page);
    await t.page.hover('#tab-privacy');
    const got = await t.page.evaluate(() => {
      const pane = document.getElementById('pane-privacy');
      pane.focus();
      return { shadow: getComputedStyle(document.getElementById('tab-privacy')).boxShadow !== 'none', outline: getComputedStyle(pane).outlineStyle };
    });
    assert.deepEqual(got, { shadow: true, outline: 'none' });
    await t.close();
  });
});
