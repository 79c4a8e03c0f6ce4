// The status dot's pulse, drawn by the window where the host offers it.
// A web engine redraws the page at the display's rate for as long as any of
// its animations plays, stepped or not (WebKitGTK woke 60 times a second for
// the dot's 11 new frames), which costs several per cent of a core without
// a GPU. A host with the "ramparo_pulse" channel draws the dot over the page
// at each step instead: the page tells it where the dot is, its colour and
// the steps of its CSS animation, and hides its own. Elsewhere (a browser,
// the tests) the CSS animation plays.
import { type RefObject } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";

interface PulseChannel {
  postMessage(message: unknown): Promise<unknown>;
}

export interface PulseMessage {
  rect: [number, number, number, number];
  color: [number, number, number, number];
  steps: Array<[number, number]>;
  duration: number;
  pausedAt?: number;
}

function pulseChannel(): PulseChannel | undefined {
  return (globalThis as any).webkit?.messageHandlers?.ramparo_pulse;
}

// The host draws each step held until the next one (step-end).
const HELD_STEP = /^(step-end|steps\(1(, *(end|jump-end))?\))$/;
const KEYFRAME_TIMING = new Set(["offset", "computedOffset", "easing", "composite"]);
const RGB = /^rgba?\((\d+(?:\.\d+)?), (\d+(?:\.\d+)?), (\d+(?:\.\d+)?)(?:, (\d*(?:\.\d+)?))?\)$/;

// What the host needs to draw `element` pulsing as its CSS animation has
// it; null when the animation is not one the host draws the same (not an
// opacity-only stepped cycle repeating for ever, or a colour not in sRGB).
export function describePulse(element: HTMLElement): PulseMessage | null {
  const animation = element.getAnimations?.()[0];
  const effect = animation?.effect as KeyframeEffect | null | undefined;
  if (!effect || typeof effect.getKeyframes !== "function") return null;
  const timing = effect.getComputedTiming();
  if (timing.iterations !== Infinity || typeof timing.duration !== "number") return null;
  const keyframes = effect.getKeyframes();
  const steps: Array<[number, number]> = [];
  for (const frame of keyframes) {
    const animated = Object.keys(frame).filter((key) => !KEYFRAME_TIMING.has(key));
    if (animated.join() !== "opacity" || !HELD_STEP.test(String(frame.easing))) return null;
    const value = Number(frame.opacity);
    if (!Number.isFinite(value)) return null;
    steps.push([frame.computedOffset, value]);
  }
  const color = RGB.exec(getComputedStyle(element).backgroundColor);
  if (!color || steps.length === 0 || steps[0][0] !== 0) return null;
  return {
    rect: rectOf(element),
    color: [Number(color[1]), Number(color[2]), Number(color[3]), color[4] === undefined ? 1 : Number(color[4])],
    steps,
    duration: timing.duration,
  };
}

function rectOf(element: HTMLElement): [number, number, number, number] {
  const r = element.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height];
}

// The dot the host draws now, if any (for pauseHostPulse).
let shown: { channel: PulseChannel; message: PulseMessage } | null = null;

// True while the host draws `ref`'s element pulsing: the page then hides its
// own dot and stops its animation. Reported again when the layout moves it.
export function useHostPulse(ref: RefObject<HTMLElement | null>, pulsing: boolean): boolean {
  const [hosted, setHosted] = useState(false);
  useLayoutEffect(() => {
    const channel = pulseChannel();
    const element = ref.current;
    const described = channel && element && pulsing ? describePulse(element) : null;
    if (!channel || !element || !described) {
      setHosted(false);
      return;
    }
    let last = "";
    const post = () => {
      const message = { ...described, rect: rectOf(element) };
      const text = JSON.stringify(message);
      if (text === last) return;
      last = text;
      shown = { channel, message };
      channel.postMessage(message).catch(() => undefined);
    };
    post();
    setHosted(true);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(post) : null;
    observer?.observe(document.documentElement);
    addEventListener("resize", post);
    return () => {
      observer?.disconnect();
      removeEventListener("resize", post);
      shown = null;
      channel.postMessage({}).catch(() => undefined);
    };
  }, [pulsing]);
  return hosted && pulsing;
}

// Holds the host's dot still at `ms` into its cycle, as pausing the CSS
// animation there would (screenshots compared at the same phase).
export function pauseHostPulse(ms: number): boolean {
  if (!shown) return false;
  shown.channel.postMessage({ ...shown.message, pausedAt: ms }).catch(() => undefined);
  return true;
}

// Screenshots compared at the same phase (bench/look_compare.py) pause the
// page's animations, and this event the host's dot (detail: ms).
addEventListener("ramparo-pause-pulse", (event) => pauseHostPulse(Number((event as CustomEvent).detail)));
