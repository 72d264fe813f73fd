// The application's pictures as committed in icons/: the 16 and 24 px
// sizes (drawn from their own simplified picture) keep the gap between the
// mark's two shapes as the large sizes do, and the square carries a faint
// edge that shows on a dark panel. Enlarged copies go to
// build/artifacts/pages/ for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { root, setup, pixelsOf, artifactsDir } from './harness.mjs';

let ctx;
before(async () => { ctx = await setup(); });
after(async () => { await ctx.close(); });

const lum = (px) => (px[0] + px[1] + px[2]) / 3;
const read = (name) => fs.readFileSync(path.join(root, 'icons', name));

// Enlarged without smoothing, on a dark panel, for the eye.
async function preview(png, name) {
  const page = await ctx.browser.newPage({ viewport: { width: 200, height: 200 } });
  await page.setContent(`<body style="margin:0;background:#1e1e1e"><img style="image-rendering:pixelated;width:160px;height:160px;margin:20px"
    src="data:image/png;base64,${png.toString('base64')}"></body>`);
  await page.screenshot({ path: path.join(artifactsDir, `icon-${name}`) });
  await page.close();
}

const FILES = [['16x16.png', 16, true], ['24x24.png', 24, true], ['32x32.png', 32, false], ['128x128.png', 128, true], ['icon.png', 512, true]];
for (const [file, size, gap] of FILES) {
  test(`${file}: ${gap ? 'the two shapes stay apart and ' : ''}the square has an edge`, async () => {
    const png = read(file);
    await preview(png, file);
    const p = await pixelsOf(ctx.browser, png);
    assert.deepEqual([p.width, p.height], [size, size]);
    // Down the mark's middle column, light (the mark) then dark (the gap)
    // then light again: the gap is at least one pixel that stays dark.
    const mid = Math.round(size * 0.47);
    const column = [];
    for (let y = 0; y < size; y++) column.push(lum(p.rgba(mid, y)));
    const fill = lum(p.rgba(Math.round(size * 0.2), Math.round(size * 0.5)));
    const runs = [];
    for (const v of column.slice(Math.round(size * 0.15), Math.round(size * 0.85))) {
      const light = v > fill + 100;
      if (!runs.length || runs[runs.length - 1] !== light) runs.push(light);
    }
    if (gap) assert.deepEqual(runs.slice(runs.indexOf(true)).slice(0, 3), [true, false, true], `${file}: ${column.map(Math.round).join(' ')}`);
    // The edge: the square's outermost pixels in the middle of each side are
    // lighter than its fill, yet far darker than the mark.
    const edges = [p.rgba(0, size >> 1), p.rgba(size - 1, size >> 1), p.rgba(size >> 1, 0), p.rgba(size >> 1, size - 1)];
    for (const e of edges) {
      assert.equal(e[3] > 128, true, `${file}: the edge is opaque enough to see: ${e}`);
      assert.ok(lum(e) >= fill + 12 && lum(e) <= fill + 110, `${file}: edge ${e} on fill ${fill}`);
    }
  });
}
