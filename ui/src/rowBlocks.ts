// Long lists are drawn in fixed-size blocks of rows that the engine skips
// (content-visibility: auto) while they are off screen. Every entry is still
// in the document; the grouping spares layout and paint of rows nobody sees.
// Skipping whole blocks instead of single rows matters: with one skippable
// box per row, the engine's per-box bookkeeping costs seconds at 100,000 rows.
export const ROWS_PER_BLOCK = 100;

export function blocksOf<T>(items: readonly T[]): T[][] {
  const blocks: T[][] = [];
  for (let i = 0; i < items.length; i += ROWS_PER_BLOCK) blocks.push(items.slice(i, i + ROWS_PER_BLOCK));
  return blocks;
}

// The height a block is assumed to have until it has been drawn once; after
// that the engine remembers the real one.
export function blockSizeHint(rows: number, rowPitchPx: number, gapPx: number): Record<string, string> {
  return { containIntrinsicBlockSize: `auto ${rows * rowPitchPx - gapPx}px` };
}
