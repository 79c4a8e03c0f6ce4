import { describe, expect, it } from "vitest";
import { MAX_LIST_HEIGHT_PX, offsetShowing, ROWS_PER_BLOCK, rowWindow } from "./rowBlocks";

const PITCH = 36;
const GAP = 4;
const BLOCK_PX = ROWS_PER_BLOCK * PITCH;

describe("rowWindow", () => {
  it.each([
    // count, offset, viewport, height, first block, last block, top, first row in view
    ["an empty list", 0, 0, 500, 0, 0, 0, 0, 0],
    ["one row", 1, 0, 500, 32, 0, 0, 0, 0],
    ["a list at its top", 1_000, 0, 500, 1_000 * PITCH - GAP, 0, 2, 0, 0],
    ["a list above its top (the view starts higher)", 1_000, -300, 500, 1_000 * PITCH - GAP, 0, 2, 0, 0],
    ["a list in its middle", 1_000, 5 * BLOCK_PX + 10, 500, 1_000 * PITCH - GAP, 4, 6, 4 * BLOCK_PX, 501],
    ["a list at its end", 1_000, 1_000 * PITCH - GAP - 500, 500, 1_000 * PITCH - GAP, 8, 9, 8 * BLOCK_PX, 986],
  ])("draws %s at its own place", (_, count, offset, viewport, height, firstBlock, lastBlock, top, firstInView) => {
    expect(rowWindow(count, offset, viewport, PITCH, GAP)).toEqual({ height, firstBlock, lastBlock, top, firstInView });
  });

  it.each([
    // count, row, place in the view
    [1_000, 0, 0],
    [1_000, 500, 0],
    [1_000, 500, 500 - 32],
    [1_000, 999, 500 - 32],
    [1_000_000, 0, 0],
    [1_000_000, 123_456, 0],
    [1_000_000, 654_321, 200],
    [1_000_000, 999_999, 500 - 32],
    [5_000_000, 4_000_000, 100],
  ])("puts row %i of %i where asked in the view (offsetShowing)", (count, index, place) => {
    const viewport = 500;
    const offset = offsetShowing(index, place, count, viewport, PITCH, GAP);
    const view = rowWindow(count, offset, viewport, PITCH, GAP);
    // Where rowWindow draws the row, from the view's top.
    const drawnAt = view.top + (index - view.firstBlock * ROWS_PER_BLOCK) * PITCH - offset;
    expect(index).toBeGreaterThanOrEqual(view.firstBlock * ROWS_PER_BLOCK);
    expect(index).toBeLessThan((view.lastBlock + 1) * ROWS_PER_BLOCK);
    expect(drawnAt).toBeCloseTo(place, 3);
  });

  it.each([1_000_000, 5_000_000])("keeps a list of %i rows under the height cap, every row reachable", (count) => {
    const natural = count * PITCH - GAP;
    const viewport = 500;
    const top = rowWindow(count, 0, viewport, PITCH, GAP);
    expect(top.height).toBe(MAX_LIST_HEIGHT_PX);
    expect(top).toMatchObject({ firstBlock: 0, top: 0 });
    // At the end of the scroll range the last row ends at the list's bottom.
    const end = rowWindow(count, top.height - viewport, viewport, PITCH, GAP);
    const blocks = Math.ceil(count / ROWS_PER_BLOCK);
    expect(end.lastBlock).toBe(blocks - 1);
    expect(end.top + (blocks - end.firstBlock) * BLOCK_PX - GAP).toBeCloseTo(top.height, 3);
    // Halfway down, the rows in view are those halfway through the list.
    const middle = rowWindow(count, (top.height - viewport) / 2, viewport, PITCH, GAP);
    const firstInView = (middle.firstBlock + 1) * ROWS_PER_BLOCK;
    expect(Math.abs(firstInView - count / 2)).toBeLessThanOrEqual(ROWS_PER_BLOCK);
    expect(natural).toBeGreaterThan(top.height);
  });
});
