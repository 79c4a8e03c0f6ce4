// The page's window API under the panel permission set: a drag from the
// drag region and the double-click maximise toggle are granted; every other
// window action is refused with an error.
import { windowAction } from "./bridge";

export const GRANTED_WINDOW_ACTIONS = ["start_dragging", "toggle_maximize"] as const;

export class PhysicalSize {
  constructor(
    readonly width: number,
    readonly height: number,
  ) {}
}

function refused(action: string): Promise<never> {
  return Promise.reject(`window.${action} not allowed by the panel permission set`);
}

export interface PanelWindow {
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
  setSize(size: PhysicalSize): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  show(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  minimize(): Promise<void>;
  maximize(): Promise<void>;
  setAlwaysOnTop(onTop: boolean): Promise<void>;
}

export function currentWindow(): PanelWindow {
  return {
    startDragging: () => windowAction("start_dragging"),
    toggleMaximize: () => windowAction("toggle_maximize"),
    setSize: () => refused("set_size"),
    setPosition: () => refused("set_position"),
    show: () => refused("show"),
    hide: () => refused("hide"),
    close: () => refused("close"),
    minimize: () => refused("minimize"),
    maximize: () => refused("maximize"),
    setAlwaysOnTop: () => refused("set_always_on_top"),
  };
}
