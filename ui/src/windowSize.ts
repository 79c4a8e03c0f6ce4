import { invoke } from "./bridge";
import { currentWindow, PhysicalSize } from "./shell";
import type { ScreenSize } from "./types";

// Window size in device pixels by the screen's width in device pixels; the
// first rule whose bound the width reaches wins.
const SIZE_RULES: ReadonlyArray<{ minScreenWidth: number; width: number; height: number }> = [
  { minScreenWidth: 5000, width: 480, height: 820 },
  { minScreenWidth: 3800, width: 420, height: 720 },
  { minScreenWidth: 2500, width: 380, height: 660 },
  { minScreenWidth: 1800, width: 340, height: 600 },
];
const SMALL_SCREEN_SIZE = { width: 320, height: 580 };

export function windowSizeFor(screenWidth: number): { width: number; height: number } {
  const rule = SIZE_RULES.find((r) => screenWidth >= r.minScreenWidth);
  return rule ? { width: rule.width, height: rule.height } : { ...SMALL_SCREEN_SIZE };
}

// Asked once at start. The panel's permission set refuses resizing, so the
// window keeps its configured size; the refusal is expected and ignored.
export async function sizeWindowToScreen(): Promise<void> {
  try {
    const screen = await invoke<ScreenSize>("get_screen_size");
    const { width, height } = windowSizeFor(screen.width);
    await currentWindow().setSize(new PhysicalSize(width, height));
  } catch {
    // refused or unavailable: nothing to do
  }
}
