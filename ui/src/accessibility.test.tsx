// What assistive technology gets from the panel: landmarks, roles, names and
// states, the tab strip's keyboard handling, focus kept across a block
// request, and the automatic correction really off.
import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import { BlockManager } from "./BlockManager";
import { trackFocusModality } from "./focusModality";
import { MainPanel } from "./MainPanel";
import { NetworkActivityPanel } from "./NetworkActivityPanel";
import { deferred, type Handler } from "./test/fakeHost";
import { flush, mount } from "./test/support";

vi.mock("./shell", async (original) => (await import("./test/support")).shellWithPanelWindow(original));

const leak = { process: "curl", destination: "10.0.0.1:80", matched_domain: "bad.example" };

describe("main panel structure and names", () => {
  it("puts everything in one main landmark and names every glyph control", async () => {
    await mount(<MainPanel />, { list_domains: () => ["ads.example"] });
    const main = screen.getByRole("main");
    expect(main.contains(document.querySelector(".main-card"))).toBe(true);
    expect(main.contains(document.querySelector(".lower-area"))).toBe(true);
    for (const [role, name] of [
      ["textbox", "Block a domain"],
      ["button", "Block"],
      ["button", "Export"],
      ["button", "Import"],
      ["button", "Remove ads.example"],
      ["button", "Block Manager"],
      ["button", "Network Activity"],
    ] as const)
      expect(screen.getByRole(role, { name }), `${role} ${name}`).toBeTruthy();
  });

  it("announces the status card and the message line politely", async () => {
    await mount(<MainPanel />, { export_blocklist: () => "/home/me/Desktop/ramparo-blocklist.txt" });
    expect(document.querySelector(".status-card")!.getAttribute("aria-live")).toBe("polite");
    // The message's live region is there before any message, or the first
    // message would not be announced.
    const region = screen.getByRole("status");
    expect(region.textContent).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Export" }));
    await flush();
    expect(region.textContent).toBe("Exported to /home/me/Desktop/ramparo-blocklist.txt");
  });
});

describe("the Block field", () => {
  // Engines with an `autocorrect` property reflect it as a boolean: the text
  // "off" given to the property would turn it on. This one behaves so.
  function emulateAutocorrectProperty() {
    Object.defineProperty(HTMLInputElement.prototype, "autocorrect", {
      configurable: true,
      get(this: HTMLElement) {
        return this.getAttribute("autocorrect") !== "off";
      },
      set(this: HTMLElement, value: unknown) {
        this.setAttribute("autocorrect", value ? "on" : "off");
      },
    });
    return () => delete (HTMLInputElement.prototype as any).autocorrect;
  }

  it.each([
    ["without the autocorrect property", false],
    ["with the autocorrect property", true],
  ])("has automatic correction off %s: attribute and property", async (_, withProperty) => {
    const restore = withProperty ? emulateAutocorrectProperty() : () => {};
    try {
      await mount(<MainPanel />);
      const field = screen.getByRole("textbox", { name: "Block a domain" }) as HTMLInputElement;
      expect(field.getAttribute("autocorrect")).toBe("off");
      expect(field.getAttribute("autocapitalize")).toBe("off");
      if (withProperty) expect((field as any).autocorrect).toBe(false);
      // A re-render (here: busy and back) leaves it off.
      fireEvent.input(field, { target: { value: "x.example" } });
      fireEvent.submit(field.form!);
      await flush();
      expect(field.getAttribute("autocorrect")).toBe("off");
    } finally {
      restore();
    }
  });

  it("gets the focus back after a request that disabled it, unless the user moved on", async () => {
    const answers = [deferred<null>(), deferred<null>()];
    let n = 0;
    await mount(<MainPanel />, { send_ipc: () => answers[n++].promise });
    const field = screen.getByRole("textbox", { name: "Block a domain" }) as HTMLInputElement;
    const submit = (text: string) => {
      fireEvent.input(field, { target: { value: text } });
      fireEvent.submit(field.form!);
    };

    field.focus();
    submit("a.example");
    await flush();
    expect(field.disabled).toBe(true);
    field.blur(); // what the engine does to a focused control it disables
    await act(() => answers[0].resolve(null));
    await flush();
    expect(document.activeElement).toBe(field);

    submit("b.example");
    await flush();
    const exportButton = screen.getByRole("button", { name: "Export" });
    exportButton.focus();
    await act(() => answers[1].resolve(null));
    await flush();
    expect(document.activeElement).toBe(exportButton);
  });
});

describe("collapsible headers", () => {
  const expanded = (name: string) => screen.getByRole("button", { name }).getAttribute("aria-expanded");
  const controlled = (name: string) => {
    const id = screen.getByRole("button", { name }).getAttribute("aria-controls");
    return id === null ? null : document.getElementById(id);
  };

  it("report whether they are open and what they open, with the arrows hidden", async () => {
    await mount(<BlockManager onChanged={() => {}} refreshCounter={0} />, { list_custom: () => ["c.example"] });
    expect(expanded("Block Manager")).toBe("false");
    expect(controlled("Block Manager")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Block Manager" }));
    await flush();
    expect(expanded("Block Manager")).toBe("true");
    expect(controlled("Block Manager")!.className).toBe("block-manager__body");

    const custom = screen.getByRole("button", { name: /^Custom/ });
    expect(custom.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(custom);
    expect(custom.getAttribute("aria-expanded")).toBe("true");
    expect(document.getElementById(custom.getAttribute("aria-controls")!)!.className).toBe("section__content");
    expect(screen.getByRole("button", { name: "Remove c.example" })).toBeTruthy();
    for (const arrow of document.querySelectorAll(".fold-header__arrow, .section__count > span"))
      expect(arrow.getAttribute("aria-hidden")).toBe("true");
  });
});

describe("network view tabs", () => {
  async function openNetwork(overrides: Record<string, Handler> = {}) {
    const host = await mount(<NetworkActivityPanel />, overrides);
    fireEvent.click(screen.getByRole("button", { name: "Network Activity" }));
    await flush();
    return host;
  }
  const tabs = () => screen.getAllByRole("tab");
  const selected = () => tabs().map((t) => t.getAttribute("aria-selected"));
  const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });

  it("are tabs of a tablist controlling one tabpanel labelled by the selected tab", async () => {
    await openNetwork();
    expect(screen.getByRole("tablist", { name: "Network Activity" })).toBeTruthy();
    expect(tabs().map((t) => t.textContent)).toEqual(["Live (0)", "Leaks", "Logs"]);
    expect(selected()).toEqual(["true", "false", "false"]);
    expect(tabs().map((t) => t.tabIndex)).toEqual([0, -1, -1]);
    const panel = screen.getByRole("tabpanel");
    for (const tab of tabs()) expect(tab.getAttribute("aria-controls")).toBe(panel.id);
    expect(panel.getAttribute("aria-labelledby")).toBe(tabs()[0].id);
    expect(panel.tabIndex).toBe(0);
    expect(screen.getByRole("button", { name: "Network Activity" }).getAttribute("aria-controls")).toBe(
      document.querySelector(".network-panel__body")!.id,
    );
  });

  it("move the focus with the arrows, Home and End, and select only on a press", async () => {
    const host = await openNetwork({ check_leaks: () => [leak] });
    tabs()[0].focus();
    const focused = () => tabs().indexOf(document.activeElement as HTMLElement);
    for (const [k, at] of [
      ["ArrowRight", 1],
      ["ArrowRight", 2],
      ["ArrowRight", 0],
      ["ArrowLeft", 2],
      ["Home", 0],
      ["End", 2],
      ["ArrowLeft", 1],
      ["a", 1],
    ] as const) {
      key(k);
      expect(focused(), k).toBe(at);
    }
    expect(selected()).toEqual(["true", "false", "false"]);
    expect(host.callsOf("check_leaks")).toEqual([]);

    fireEvent.click(document.activeElement!); // Enter or Space on a button
    await flush();
    expect(selected()).toEqual(["false", "true", "false"]);
    expect(tabs().map((t) => t.tabIndex)).toEqual([-1, 0, -1]);
    expect(host.callsOf("check_leaks")).toHaveLength(1);
    expect(screen.getByRole("tabpanel").getAttribute("aria-labelledby")).toBe(tabs()[1].id);
    expect(screen.getByRole("button", { name: "Rescan" })).toBeTruthy();
    // The badge reads as its own phrase in the header's name.
    expect(screen.getByRole("button", { name: /^Network Activity ?, ⚠ 1 leak$/ })).toBeTruthy();
    expect([...document.querySelectorAll("th")].map((th) => th.getAttribute("scope"))).toEqual(["col", "col"]);
  });

  it("give Rescan the focus back after the scan that disabled it", async () => {
    const scans = [deferred<[]>(), deferred<[]>()];
    let n = 0;
    await openNetwork({ check_leaks: () => scans[n++].promise });
    fireEvent.click(tabs()[1]);
    await act(() => scans[0].resolve([]));
    await flush();
    const rescan = screen.getByRole("button", { name: "Rescan" }) as HTMLButtonElement;
    rescan.focus();
    fireEvent.click(rescan);
    await flush();
    expect(rescan.disabled).toBe(true);
    // What the engine does to a focused control it disables (this DOM keeps
    // the focus there): the focus falls to the page.
    const elsewhere = document.body.appendChild(document.createElement("button"));
    elsewhere.focus();
    elsewhere.remove();
    expect(document.activeElement).toBe(document.body);
    await act(() => scans[1].resolve([]));
    await flush();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Rescan" }));
  });

  it("bring the log to its end without smooth scrolling when less motion is asked for", async () => {
    const scroll = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    vi.stubGlobal("matchMedia", (query: string) => ({ matches: query === "(prefers-reduced-motion: reduce)" }));
    await openNetwork();
    fireEvent.click(screen.getByRole("tab", { name: "Logs" }));
    await flush();
    expect(scroll.mock.calls.at(-1)![0]).toMatchObject({ behavior: "auto" });
  });
});

describe("focus modality", () => {
  it("records whether the keyboard or a pointer was used last", () => {
    const root = document.createElement("div");
    const stop = trackFocusModality(root);
    try {
      fireEvent.keyDown(document.body, { key: "a" });
      expect(root.dataset.modality).toBeUndefined();
      fireEvent.keyDown(document.body, { key: "Tab" });
      expect(root.dataset.modality).toBe("keyboard");
      fireEvent.pointerDown(document.body);
      expect(root.dataset.modality).toBe("pointer");
    } finally {
      stop();
    }
    fireEvent.keyDown(document.body, { key: "Tab" });
    expect(root.dataset.modality).toBe("pointer");
  });
});
