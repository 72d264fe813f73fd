// The design of both pages in headless Chromium: the smallest main window
// and a large one, light and dark; the compact layout's bounds; the
// embedded fonts; the state hooks of the style sheets. Screenshots of every
// card and pane go to build/artifacts/pages/ for a person to look at.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  setup, openPage, FakeShell, storedShell, freshShell, refuse, deferred, until, settle, artifactsDir, contrast, waitCard, pixelsOf,
} from './harness.mjs';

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
  const table = card.startsWith('privacy') ? freshShell() : storedShell();
  if (card === 'project') {
    table.get_project = { path: '/home/ada/Projects/' + 'a-very-long-folder-name-without-spaces'.repeat(4), chosen: false, default: null };
  }
  // The shell's reasons under the cards' own lines.
  if (card === 'privacy-unsaved') table.set_privacy = refuse('cannot save /home/ada/.glimwade/privacy.json: Is a directory (os error 21)');
  if (card === 'project-unusable') {
    const long = '/home/ada/' + 'a'.repeat(300);
    table.get_project = { path: long, chosen: true, default: '/home/ada/GlimWade' };
    table.start_engine = refuse(`cannot create the project folder ${long}: File name too long (os error 36)`);
  }
  if (card === 'error') {
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.start_engine = refuse('the engine did not answer within 120 s\n' + 'engine log line with a long token '.repeat(30) + '→ arrow');
  }
  const shell = new FakeShell(table);
  const t = await openPage(ctx, 'index.html', shell, { viewport: { width: size[0], height: size[1] }, colorScheme: scheme });
  const id = {
    privacy: 'step-privacy', 'privacy-unsaved': 'step-privacy', project: 'step-project', 'project-unusable': 'step-project',
    start: 'step-start', error: 'step-error',
  }[card];
  await until(() => t.page.evaluate((i) => !document.getElementById(i).hidden, id), 5000, card);
  if (card === 'privacy-unsaved') {
    await t.page.click('#btn-privacy-continue');
    await until(() => t.page.evaluate(() => document.querySelector('#privacy-msg .why')), 5000, 'the reason');
  }
  if (card === 'project-unusable') await until(() => t.page.evaluate(() => document.querySelector('#project-msg .why')), 5000, 'the reason');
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
        for (const card of ['privacy', 'privacy-unsaved', 'project', 'project-unusable', 'start', 'error']) {
          const t = await setupCard(card, size, scheme);
          const m = await measure(t.page);
          assert.ok(m.scrollWidth <= m.innerWidth, `${card}: page ${m.scrollWidth} wide in ${m.innerWidth}`);
          assert.deepEqual(m.wide, [], `${card}: elements beyond the window's width`);
          assert.equal(m.fonts['Manrope 200 800'], 'loaded', `${card}: ${JSON.stringify(m.fonts)}`);
          if (card !== 'privacy' && card !== 'start') assert.equal(m.fonts['IBM Plex Mono 400'], 'loaded', JSON.stringify(m.fonts));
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

describe('parts that carry meaning stand out from their background (3:1)', () => {
  // [what, colour, background] of each part, read from the computed styles.
  const setupParts = (p) => p.evaluate(() => {
    const cs = (el, pseudo) => getComputedStyle(el, pseudo || null);
    const card = cs(document.getElementById('step-start')).backgroundColor;
    const bar = document.getElementById('start-bar');
    const spin = document.getElementById('start-text');
    const on = document.querySelector('#first-updates + .track');
    const off = document.querySelector('#first-usage + .track');
    return [
      ['progress track edge', cs(bar).borderTopColor, card],
      ['spinner track', cs(spin, '::before').borderRightColor, card],
      ['spinner quarter', cs(spin, '::before').borderTopColor, card],
      ['switch on', cs(on).backgroundColor, card],
      ['knob of a switch that is on', cs(on, '::after').backgroundColor, cs(on).backgroundColor],
      ['switch off edge', cs(off).borderTopColor, card],
      ['knob of a switch that is off', cs(off, '::after').backgroundColor, cs(off).backgroundColor],
    ];
  });
  const settingsParts = (p) => p.evaluate(() => {
    const cs = (el) => getComputedStyle(el);
    const row = document.getElementById('upd-row');
    const dot = row.querySelector('.set-state');
    const group = cs(row.closest('.group')).backgroundColor;
    const parts = [];
    row.setAttribute('data-state', 'checking');
    parts.push(['checking dot track', cs(dot).borderRightColor, group], ['checking dot quarter', cs(dot).borderTopColor, group]);
    row.setAttribute('data-state', 'available');
    parts.push(['offered update dot', cs(dot).backgroundColor, group]);
    const tabDot = document.getElementById('tab-updates-dot');
    tabDot.hidden = false;
    parts.push(['Updates tab dot', cs(tabDot).backgroundColor, cs(document.getElementById('tab-updates').closest('nav')).backgroundColor]);
    return parts;
  });

  for (const scheme of SCHEMES) {
    test(`${scheme}: switches, progress bar, spinner and update dots`, async () => {
      const table = freshShell();
      const t = await openPage(ctx, 'index.html', new FakeShell(table), { colorScheme: scheme });
      await waitCard(t.page, 'step-privacy');
      await t.page.click('label:has(#first-usage)');
      // Colours are read once the switch has finished moving to off.
      await t.page.waitForFunction(() =>
        document.querySelector('#first-usage + .track').getAnimations({ subtree: true }).length === 0);
      // The start card's parts, shown beside the privacy card for measuring.
      await t.page.evaluate(() => {
        document.getElementById('step-start').hidden = false;
        document.getElementById('start-bar').hidden = false;
        document.getElementById('start-bar').value = 45;
      });
      const parts = await setupParts(t.page);
      // The fill's own colour is drawn by a pseudo-element that computed
      // styles do not show: read it from the pixels, in the middle of the
      // filled and the empty part of a bar at 45 %.
      const bar = await pixelsOf(ctx.browser, await t.page.locator('#start-bar').screenshot({ animations: 'disabled' }));
      parts.push(['progress fill on its track', bar.at(bar.width * 0.2, bar.height / 2), bar.at(bar.width * 0.8, bar.height / 2)]);
      await t.close();
      const s = await openPage(ctx, 'settings.html#updates', new FakeShell(storedShell()), { colorScheme: scheme });
      await until(async () => (await s.page.textContent('#upd-version')) !== '…');
      parts.push(...await settingsParts(s.page));
      await s.close();
      const low = parts.map(([what, fg, bg]) => [what, fg, bg, Math.round(contrast(fg, bg) * 100) / 100]).filter((x) => x[3] < 3);
      assert.deepEqual(low, [], 'below 3:1');
    });
  }

  test('a disabled primary button keeps its pill, drawn at 3:1, and reads as disabled by colour', async () => {
    for (const scheme of SCHEMES) {
      const t = await openPage(ctx, 'index.html', new FakeShell(freshShell()), { colorScheme: scheme, reducedMotion: 'reduce' });
      await waitCard(t.page, 'step-privacy');
      const got = await t.page.evaluate(() => {
        const b = document.getElementById('btn-privacy-continue');
        const enabled = getComputedStyle(b).backgroundColor;
        b.disabled = true;
        const c = getComputedStyle(b);
        return {
          radius: c.borderTopLeftRadius, style: c.borderTopStyle, width: c.borderTopWidth, edge: c.borderTopColor,
          fill: c.backgroundColor, enabled, label: c.color, opacity: c.opacity,
          card: getComputedStyle(document.getElementById('step-privacy')).backgroundColor,
        };
      });
      await t.close();
      assert.equal(got.radius, '999px', scheme);
      assert.deepEqual([got.style, got.width, got.opacity], ['solid', '1px', '1'], scheme);
      assert.ok(contrast(got.edge, got.card) >= 3, `${scheme}: the pill's edge ${got.edge} on ${got.card}`);
      assert.notEqual(got.fill, got.enabled, `${scheme}: the fill tells the disabled state`);
      assert.ok(contrast(got.label, got.fill) >= 3, `${scheme}: the label stays legible`);
    }
  });
});

describe('setup page: places and spacing', () => {
  test('the brand stays at one place from card to card', async () => {
    for (const size of SIZES) {
      const tops = {};
      for (const card of ['privacy', 'project', 'start', 'error']) {
        const t = await setupCard(card, size, 'light');
        tops[card] = await t.page.evaluate(() => Math.round(document.querySelector('.brand').getBoundingClientRect().top));
        await t.close();
      }
      assert.equal(new Set(Object.values(tops)).size, 1, `${size.join('x')}: ${JSON.stringify(tops)}`);
    }
  });

  test('Cancel download keeps the card\'s spacing below the progress bar', async () => {
    const t = await setupCard('start', [1360, 900], 'light');
    const gap = await t.page.evaluate(() =>
      document.getElementById('btn-dl-cancel').getBoundingClientRect().top - document.getElementById('start-bar').getBoundingClientRect().bottom);
    assert.equal(gap, 16);
    await t.close();
  });

  test('the focus ring of a link inside a sentence stays clear of the words beside it', async () => {
    // Every link that stands inside a sentence, focused from the keyboard.
    const table = storedShell();
    table.status = { ...table.status, updateAvailable: '0.7.0' };
    table.start_engine = refuse('boom');
    const t = await openPage(ctx, 'index.html', new FakeShell(table));
    await until(() => t.page.evaluate(() => !document.getElementById('update-hint').hidden));
    const s = await openPage(ctx, 'settings.html', new FakeShell({ ...storedShell(), get_privacy: { v: 1, chosen: true, updates: false, usage: true } }),
      { init: 'window.__GLIMWADE_SETTINGS_OPEN = {section: "updates", check: false};' });
    await until(async () => (await s.page.textContent('#upd-head')) === 'Check for updates is off.');
    const overlaps = [];
    for (const [page, sel] of [[t.page, '#btn-update-page'], [t.page, '#btn-diagnostics'], [t.page, '#link-support'], [s.page, '#upd-text button.link']]) {
      await page.locator(sel).focus();
      await page.keyboard.press('Shift');
      overlaps.push(...await page.locator(sel).evaluate((el) => {
        const c = getComputedStyle(el);
        if (c.outlineStyle === 'none') return ['no ring on ' + el.textContent];
        const reach = parseFloat(c.outlineWidth) + parseFloat(c.outlineOffset);
        const box = el.getBoundingClientRect();
        const ring = { left: box.left - reach, right: box.right + reach, top: box.top - reach, bottom: box.bottom + reach };
        // The letters of the words just before and after the link.
        const glyphs = [];
        const near = (node, fromEnd) => {
          if (!node || node.nodeType !== Node.TEXT_NODE) return;
          const text = node.textContent;
          for (let k = 0, i = fromEnd ? text.length - 1 : 0; k < 6 && i >= 0 && i < text.length; k++, i += fromEnd ? -1 : 1) {
            // Words only: a full stop right after a link touches any ring.
            if (!/[\p{L}\p{N}]/u.test(text[i])) continue;
            const r = document.createRange();
            r.setStart(node, i);
            r.setEnd(node, i + 1);
            glyphs.push([text[i], r.getBoundingClientRect()]);
          }
        };
        near(el.previousSibling, true);
        near(el.nextSibling, false);
        return glyphs.filter(([, g]) => g.right > ring.left + 0.5 && g.left < ring.right - 0.5 && g.bottom > ring.top + 0.5 && g.top < ring.bottom - 0.5)
          .map(([ch]) => `${el.textContent} covers "${ch}"`);
      }));
    }
    assert.deepEqual(overlaps, []);
    await t.close();
    await s.close();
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

// The controls of the page that something cuts: a box that hides its
// overflow and does not hold the whole control, a column that would have
// to scroll sideways, or a label wider than its own button.
const cutControls = (p) => p.evaluate(() => {
  const cut = [];
  const name = (el) => el.id || el.textContent.trim().slice(0, 20) || el.tagName;
  const controls = [...document.querySelectorAll('button, a[href], [role=tab], .track')].filter((el) => el.getClientRects().length > 0);
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    // The label: its text nodes, without the words only screen readers get.
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      if (n.parentElement.closest('.sr-only') || !n.textContent.trim()) continue;
      const label = document.createRange();
      label.selectNodeContents(n);
      const l = label.getBoundingClientRect();
      if (l.left < r.left - 0.5 || l.right > r.right + 0.5) cut.push(`${name(el)}: its label is cut`);
    }
    if (r.left < -0.5 || r.right > innerWidth + 0.5) cut.push(`${name(el)}: beyond the window`);
    // Inside a column that scrolls up and down, the control is reached by
    // scrolling: from there on only its sides count.
    let scrolled = false;
    for (let a = el.parentElement; a; a = a.parentElement) {
      const o = getComputedStyle(a);
      if (o.overflowX === 'visible') continue;
      const b = a.getBoundingClientRect();
      if (o.overflowY === 'auto' || o.overflowY === 'scroll') scrolled = true;
      if (o.overflowX === 'hidden' || o.overflowX === 'clip') {
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || (!scrolled && (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5))) {
          cut.push(`${name(el)}: cut by ${a.className || a.tagName}`);
        }
      } else if (a.scrollWidth > a.clientWidth + 1) {
        cut.push(`${name(el)}: ${a.className || a.tagName} scrolls sideways`);
      }
    }
  }
  return cut;
});

describe('Settings window', () => {
  // 640 x 480 is the window's minimum; 560 is narrower than any window the
  // shell allows (a zoomed page), where rows wrap instead of cutting.
  for (const size of [[640, 480], [760, 540], [1360, 900]]) {
    for (const scheme of SCHEMES) {
      test(`${size.join('x')} ${scheme}: no control is cut, fonts are the embedded ones`, async () => {
        const table = storedShell();
        table.status = { ...table.status, updateAvailable: '0.7.0' };
        for (const pane of ['privacy', 'updates', 'about']) {
          const t = await openPage(ctx, `settings.html#${pane}`, new FakeShell(table), { viewport: { width: size[0], height: size[1] }, colorScheme: scheme });
          await until(async () => (await t.page.textContent('#upd-version')) !== '…');
          const m = await measure(t.page);
          assert.ok(m.scrollWidth <= m.innerWidth, `${pane}: ${m.scrollWidth} in ${m.innerWidth}`);
          assert.deepEqual(await cutControls(t.page), [], pane);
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

  test('below the minimum width the rows wrap: nothing is cut, also while an install runs or checks are off', async () => {
    for (const width of [560, 480]) {
      const table = storedShell();
      table.status = { ...table.status, updateAvailable: '0.7.0' };
      table.install_update = () => new Promise(() => {});
      const t = await openPage(ctx, 'settings.html#updates', new FakeShell(table), { viewport: { width, height: 480 } });
      await until(async () => (await t.page.textContent('#upd-version')) !== '…');
      assert.deepEqual(await cutControls(t.page), [], `${width}: offered`);
      await t.page.click('#btn-get');
      assert.deepEqual(await cutControls(t.page), [], `${width}: installing`);
      await t.close();
      const off = storedShell();
      off.get_privacy = { v: 1, chosen: true, updates: false, usage: true };
      const o = await openPage(ctx, 'settings.html#updates', new FakeShell(off), { viewport: { width, height: 480 } });
      await until(async () => (await o.page.textContent('#upd-head')) === 'Check for updates is off.');
      assert.deepEqual(await cutControls(o.page), [], `${width}: off`);
      await o.close();
    }
  });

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
