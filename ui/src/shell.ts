// The window actions the page uses, under the panel permission set: a drag
// from the drag region and the double-click maximise toggle are granted;
// resizing is refused with an error, so the window keeps its configured size.
import { windowAction } from "./bridge";

export class PhysicalSize {
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
}

export interface PanelWindow {
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setSize(size: PhysicalSize): Promise<void>;
}

export function currentWindow(): PanelWindow {
  return {
    startDragging: () => windowAction("start_dragging"),
    toggleMaximize: () => windowAction("toggle_maximize"),
    setSize: () => Promise.reject("window.set_size not allowed by the panel permission set"),
  };
}
