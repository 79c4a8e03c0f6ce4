import { render } from "@testing-library/preact";
import { useRef } from "preact/hooks";
import { describe, expect, it, vi } from "vitest";
import { describePulse, pauseHostPulse, useHostPulse } from "./hostPulse";

const STEPPED = [
  { offset: 0, computedOffset: 0, easing: "steps(1)", composite: "auto", opacity: "0.9" },
  { offset: 0.5, computedOffset: 0.5, easing: "steps(1)", composite: "auto", opacity: "0.5" },
  { offset: 1, computedOffset: 1, easing: "steps(1)", composite: "auto", opacity: "0.9" },
];

// An element whose CSS animation is `keyframes` over `duration`, as the
// engine reports it.
function animate(element: HTMLElement, keyframes: object[], duration: number | string = 2000, iterations = Infinity) {
  const effect = { getKeyframes: () => keyframes, getComputedTiming: () => ({ duration, iterations }) };
  element.getAnimations = () => [{ effect } as unknown as Animation];
}

function dotElement(color = "rgb(16, 185, 129)") {
  const element = document.createElement("span");
  element.style.backgroundColor = color;
  document.body.append(element);
  return element;
}

describe("describePulse", () => {
  it("reads the stepped opacity cycle and the colour the host draws", () => {
    const element = dotElement();
    animate(element, STEPPED);
    expect(describePulse(element)).toEqual({
      rect: [0, 0, 0, 0],
      color: [16, 185, 129, 1],
      steps: [[0, 0.9], [0.5, 0.5], [1, 0.9]],
      duration: 2000,
    });
  });

  it.each([
    ["no animation", null, 2000, Infinity, "rgb(16, 185, 129)"],
    ["an eased step", [{ ...STEPPED[0], easing: "ease-in-out" }], 2000, Infinity, "rgb(16, 185, 129)"],
    ["another property", [{ ...STEPPED[0], transform: "scale(2)" }], 2000, Infinity, "rgb(16, 185, 129)"],
    ["a cycle that ends", STEPPED, 2000, 3, "rgb(16, 185, 129)"],
    ["a duration of auto", STEPPED, "auto", Infinity, "rgb(16, 185, 129)"],
    ["no step at 0", [{ ...STEPPED[1] }], 2000, Infinity, "rgb(16, 185, 129)"],
    ["a colour outside sRGB", STEPPED, 2000, Infinity, "color(display-p3 0 1 0)"],
  ])("leaves %s to the engine", (_name, keyframes, duration, iterations, color) => {
    const element = dotElement(color);
    if (keyframes) animate(element, keyframes, duration, iterations);
    else element.getAnimations = () => [];
    expect(describePulse(element)).toBeNull();
  });
});

function Dot({ pulsing, keyframes = STEPPED }: { pulsing: boolean; keyframes?: object[] }) {
  const ref = useRef<HTMLSpanElement>(null);
  const hosted = useHostPulse(ref, pulsing);
  return (
    <span
      ref={(element) => {
        ref.current = element;
        if (element) {
          element.style.backgroundColor = "rgb(16, 185, 129)";
          animate(element, keyframes);
        }
      }}
      class={hosted ? "dot hosted" : "dot"}
    />
  );
}

function pulseHost() {
  const posted: any[] = [];
  vi.stubGlobal("webkit", {
    messageHandlers: { ramparo_pulse: { postMessage: async (message: unknown) => void posted.push(message) } },
  });
  return posted;
}

describe("useHostPulse", () => {
  it("hands the pulse to a host that draws it, and takes it back when it stops", () => {
    const posted = pulseHost();
    const view = render(<Dot pulsing={true} />);
    expect(document.querySelector(".dot")!.classList.contains("hosted")).toBe(true);
    expect(posted).toEqual([expect.objectContaining({ steps: [[0, 0.9], [0.5, 0.5], [1, 0.9]], duration: 2000 })]);

    expect(pauseHostPulse(250)).toBe(true);
    expect(posted[1]).toEqual({ ...posted[0], pausedAt: 250 });

    view.rerender(<Dot pulsing={false} />);
    expect(document.querySelector(".dot")!.classList.contains("hosted")).toBe(false);
    expect(posted[2]).toEqual({});
    expect(pauseHostPulse(250)).toBe(false);
  });

  it("leaves the pulse to the engine without a host channel, or for a pulse the host cannot draw", () => {
    render(<Dot pulsing={true} />);
    expect(document.querySelector(".dot")!.classList.contains("hosted")).toBe(false);
    document.body.innerHTML = "";

    const posted = pulseHost();
    render(<Dot pulsing={true} keyframes={[{ ...STEPPED[0], easing: "linear" }]} />);
    expect(document.querySelector(".dot")!.classList.contains("hosted")).toBe(false);
    expect(posted).toEqual([]);
  });
});
