// Long lists are drawn in fixed-size blocks of rows that the engine skips
// (content-visibility: auto) while they are off screen. Skipping whole blocks
// instead of single rows matters: with one skippable box per row, the
// engine's per-box bookkeeping costs seconds at 100,000 rows.
export const ROWS_PER_BLOCK = 100;

// The height a block is assumed to have until it has been drawn once; after
// that the engine remembers the real one.
export function blockSizeHint(rows: number, rowPitchPx: number, gapPx: number): Record<string, string> {
  return { containIntrinsicBlockSize: `auto ${rows * rowPitchPx - gapPx}px` };
}

// The engines cap an element's height (WebKit and Chromium near 33.5 million
// px); a list that would be taller is given this height instead, and its
// rows slide a little faster than the scroll bar so that the last one still
// ends at the bottom.
export const MAX_LIST_HEIGHT_PX = 30_000_000;

export interface RowWindow {
  // The list element's height.
  height: number;
  // The blocks drawn, first and last included.
  firstBlock: number;
  lastBlock: number;
  // Where the first drawn block's top goes, in px from the list's top.
  top: number;
  // The first row wholly in view (the last row when none is).
  firstInView: number;
}

// Which blocks of a `count`-row list to draw, and where, when the list's
// px `offset` (from its top) is at the top of a viewport `viewport` px high.
// Rows are `pitch` px apart with `gap` px under all but the last. Lists
// that fit draw every row at its own place; taller ones shift the drawn rows
// up by a share of the surplus that grows with the offset, so the first row
// shows at offset 0 and the last at the end of the scroll range. Drawn: the
// blocks in view and one on either side, at least `minBlocks`.
export function rowWindow(count: number, offset: number, viewport: number, pitch: number, gap: number, minBlocks = 3): RowWindow {
  const natural = Math.max(0, count * pitch - gap);
  const height = Math.min(natural, MAX_LIST_HEIGHT_PX);
  const top = Math.min(Math.max(offset, 0), height);
  const surplus = natural - height;
  const shift = surplus > 0 ? Math.min(surplus, (top * surplus) / Math.max(1, height - viewport)) : 0;
  const blockPx = ROWS_PER_BLOCK * pitch;
  const blocks = Math.ceil(count / ROWS_PER_BLOCK);
  const firstBlock = Math.max(0, Math.min(blocks - 1, Math.floor((top + shift) / blockPx) - 1));
  const inView = Math.floor((top + shift + Math.max(viewport, 0)) / blockPx) + 1;
  const lastBlock = Math.max(0, Math.min(blocks - 1, Math.max(inView, firstBlock + minBlocks - 1)));
  const firstInView = Math.max(0, Math.min(count - 1, Math.ceil((top + shift) / pitch)));
  return { height, firstBlock, lastBlock, top: firstBlock * blockPx - shift, firstInView };
}

// The list's px offset to put at the top of a `viewport` px view so that row
// `index` of a `count`-row list lies `place` px below the view's top (the
// inverse of rowWindow's placing), within the scroll range.
export function offsetShowing(index: number, place: number, count: number, viewport: number, pitch: number, gap: number): number {
  const natural = Math.max(0, count * pitch - gap);
  const height = Math.min(natural, MAX_LIST_HEIGHT_PX);
  const range = Math.max(0, height - viewport);
  const surplus = natural - height;
  // A row's place in the view falls by 1 + surplus / range px for each px
  // the view moves down (rowWindow's shift grows with the offset).
  const rate = surplus > 0 ? 1 + surplus / Math.max(1, height - viewport) : 1;
  return Math.min(Math.max((index * pitch - place) / rate, 0), range);
}
