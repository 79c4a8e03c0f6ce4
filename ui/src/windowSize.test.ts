import { describe, expect, it } from "vitest";
import { windowSizeFor } from "./windowSize";

describe("windowSizeFor", () => {
  const cases: Array<[number, number, number]> = [
    [1440, 320, 580], // the host's fallback screen
    [1799, 320, 580],
    [1800, 340, 600],
    [2499, 340, 600],
    [2500, 380, 660],
    [2880, 380, 660],
    [3799, 380, 660],
    [3800, 420, 720],
    [4999, 420, 720],
    [5000, 480, 820],
    [7680, 480, 820],
    [0, 320, 580],
  ];
  it.each(cases)("screen width %d asks for %d x %d", (screenWidth, width, height) => {
    expect(windowSizeFor(screenWidth)).toEqual({ width, height });
  });
});
