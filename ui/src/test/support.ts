// What the component tests share: running the fake clock, mounting a view
// against the fake host, and the window the shell hands out.
import { act, render } from "@testing-library/preact";
import type { JSX } from "preact";
import { vi } from "vitest";
import { installFakeHost, quietHost, type FakeHost, type Handler } from "./fakeHost";

// Runs the fake clock `ms` ahead and lets the answers and renders due by
// then settle, with the work they start at once: an answer whose render
// runs an effect that makes the next call (a removal reloading the lists
// through the panel) settles in a later act, as renders and effects queued
// in one are run at its end.
export const flush = async (ms = 0) => {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  for (let i = 0; i < 2; i++) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
  }
};

// Renders `view` against the everyday host changed by `overrides`, and lets
// its first calls be answered.
export async function mount(view: JSX.Element, overrides: Record<string, Handler> = {}): Promise<FakeHost> {
  const host = installFakeHost({ ...quietHost(), ...overrides });
  render(view);
  await flush();
  return host;
}

// The window the shell hands out in tests that mock it (see
// shellWithPanelWindow), reset before each test to the panel permission
// set's answers: resizing refused, drag and toggle granted.
export const panelWindow = { setSize: vi.fn(), startDragging: vi.fn(), toggleMaximize: vi.fn() };

export function resetPanelWindow(): void {
  panelWindow.setSize.mockReset().mockRejectedValue("window.set_size not allowed by the panel permission set");
  panelWindow.startDragging.mockReset().mockResolvedValue(undefined);
  panelWindow.toggleMaximize.mockReset().mockResolvedValue(undefined);
}

// The shell module with currentWindow handing out panelWindow, for
//   vi.mock("./shell", async (original) => (await import("./test/support")).shellWithPanelWindow(original));
export async function shellWithPanelWindow(importOriginal: () => Promise<typeof import("../shell")>) {
  return { ...(await importOriginal()), currentWindow: () => panelWindow };
}
