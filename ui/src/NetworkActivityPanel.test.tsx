import { act, fireEvent, screen } from "@testing-library/preact";
import { describe, expect, it, vi } from "vitest";
import "./scheduling";
import { NetworkActivityPanel } from "./NetworkActivityPanel";
import { deferred, fail, type Handler } from "./test/fakeHost";
import { flush, mount as mountView } from "./test/support";
import type { LeakRecord } from "./types";

const mount = (overrides: Record<string, Handler> = {}) => mountView(<NetworkActivityPanel />, overrides);

const header = () => document.querySelector(".fold-header") as HTMLButtonElement;
const toggle = () => fireEvent.click(header());
const selectTab = (label: RegExp) => fireEvent.click(screen.getByText(label));
const badge = () => document.querySelector(".network-panel__badge")?.textContent ?? null;
const leak = (n: number): LeakRecord => ({ process: `proc${n}`, destination: `10.0.0.${n}`, matched_domain: `bad${n}.example` });

describe("NetworkActivityPanel polling", () => {
  it("polls nothing while collapsed", async () => {
    const host = await mount();
    await flush(60_000);
    expect(host.calls).toEqual([]);
  });

  it("polls the log every 5 s and connections every 4 s only while open", async () => {
    const host = await mount();
    toggle();
    await flush();
    expect(host.calls).toEqual([
      { name: "get_log", args: { lines: 40 } },
      { name: "get_active_connections", args: undefined },
    ]);
    await flush(20_000);
    expect(host.callsOf("get_log")).toHaveLength(1 + 4);
    expect(host.callsOf("get_active_connections")).toHaveLength(1 + 5);
    toggle();
    host.reset();
    await flush(60_000);
    expect(host.calls).toEqual([]);
  });

  it("still takes an answer that arrives after collapsing, and shows it on reopening", async () => {
    const slow = deferred<unknown>();
    const host = await mount({ get_active_connections: () => slow.promise });
    toggle();
    await flush();
    toggle();
    await act(() => slow.resolve([{ process: "curl", pid: "1", destination: "1.2.3.4:443", state: "ESTABLISHED" }]));
    host.handlers.get_active_connections = fail("never fails, but keep the list");
    toggle();
    await flush();
    expect(screen.getByText("Live (1)")).toBeTruthy();
    expect(screen.getByText("curl")).toBeTruthy();
  });

  it("shows the live table and its empty text", async () => {
    const host = await mount({ get_active_connections: () => [] });
    toggle();
    await flush();
    expect(screen.getByText("No active connections.")).toBeTruthy();
    host.handlers.get_active_connections = () => [
      { process: "firefox", pid: "", destination: "93.184.216.34:443", state: "" },
    ];
    await flush(4_000);
    expect(screen.getByText("Live (1)")).toBeTruthy();
    const cells = [...document.querySelectorAll(".net-table td")].map((td) => td.textContent);
    expect(cells).toEqual(["firefox", "93.184.216.34:443"]);
  });
});

describe("leak scan", () => {
  it("scans when the Leaks tab comes into view and on Rescan, never on a timer", async () => {
    const host = await mount();
    toggle();
    await flush();
    expect(host.callsOf("check_leaks")).toHaveLength(0);
    selectTab(/^Leaks/);
    await flush();
    expect(host.callsOf("check_leaks")).toHaveLength(1);
    selectTab(/^Leaks/); // already selected: no change, no scan
    await flush(60_000);
    expect(host.callsOf("check_leaks")).toHaveLength(1);
    selectTab(/^Logs/);
    selectTab(/^Leaks/);
    await flush();
    expect(host.callsOf("check_leaks")).toHaveLength(2);
    fireEvent.click(screen.getByText("↺ Rescan"));
    await flush();
    expect(host.callsOf("check_leaks")).toHaveLength(3);
  });

  it("reopening with the Leaks tab selected starts both polls and a scan at once", async () => {
    const host = await mount();
    toggle();
    selectTab(/^Leaks/);
    await flush();
    toggle();
    await flush();
    host.reset();
    toggle();
    await flush();
    expect(host.calls.map((c) => c.name).sort()).toEqual(["check_leaks", "get_active_connections", "get_log"]);
  });

  it("shows the scanning state, then the leaks; a failed scan clears them", async () => {
    const scan = deferred<LeakRecord[]>();
    const host = await mount({ check_leaks: () => scan.promise });
    toggle();
    selectTab(/^Leaks/);
    await flush();
    const rescan = screen.getByText("Scanning…") as HTMLButtonElement;
    expect(rescan.disabled).toBe(true);
    expect(screen.getByText("Scanning connections…")).toBeTruthy();
    await act(() => scan.resolve([leak(1), leak(2)]));
    await flush();
    expect(screen.getByText("↺ Rescan")).toBeTruthy();
    const matched = screen.getByText("bad2.example");
    expect(matched.getAttribute("title")).toBe("10.0.0.2");
    expect(screen.getByText("proc1").className).toContain("net-table__process--leak");
    expect(badge()).toBe("⚠ 2 leaks");

    host.handlers.check_leaks = fail("cannot happen, but treated as no leaks");
    fireEvent.click(screen.getByText("↺ Rescan"));
    await flush();
    expect(screen.getByText("✓ No leaks detected.")).toBeTruthy();
    expect(badge()).toBeNull();
    expect(screen.getByText("Leaks")).toBeTruthy();
  });

  it("returning to the tab during a scan starts another: the first answer ends scanning, the last sets the list", async () => {
    const scans = [deferred<LeakRecord[]>(), deferred<LeakRecord[]>()];
    let n = 0;
    await mount({ check_leaks: () => scans[n++].promise });
    toggle();
    selectTab(/^Leaks/);
    await flush();
    selectTab(/^Live/);
    selectTab(/^Leaks/);
    await flush();
    expect(n).toBe(2);
    await act(() => scans[0].resolve([leak(1), leak(2)]));
    await flush();
    expect(screen.getByText("↺ Rescan")).toBeTruthy();
    expect(badge()).toBe("⚠ 2 leaks");
    await act(() => scans[1].resolve([leak(3)]));
    await flush();
    expect(badge()).toBe("⚠ 1 leak");
    expect(screen.getByText("bad3.example")).toBeTruthy();
  });

  it("keeps the scan's result when collapsed during the scan", async () => {
    const scan = deferred<LeakRecord[]>();
    await mount({ check_leaks: () => scan.promise });
    toggle();
    selectTab(/^Leaks/);
    await flush();
    toggle();
    await act(() => scan.resolve([leak(1)]));
    await flush();
    expect(document.querySelector(".network-panel__body")).toBeNull();
    expect(badge()).toBe("⚠ 1 leak");
  });

  const plurals: Array<[number, string, string]> = [
    [1, "⚠ 1 leak", "Leaks ⚠ 1"],
    [2, "⚠ 2 leaks", "Leaks ⚠ 2"],
    [11, "⚠ 11 leaks", "Leaks ⚠ 11"],
  ];
  it.each(plurals)("%d leaks: badge %j, tab %j", async (n, badgeText, tabText) => {
    await mount({ check_leaks: () => Array.from({ length: n }, (_, i) => leak(i)) });
    toggle();
    selectTab(/^Leaks/);
    await flush();
    expect(badge()).toBe(badgeText);
    expect(screen.getByText(tabText)).toBeTruthy();
    selectTab(/^Live/);
    expect(screen.getByText(tabText).className).toContain("tab--alert");
  });
});

describe("Logs tab", () => {
  it("colours lines by kind and keeps the end marker in view after every poll", async () => {
    const scroll = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(() => {});
    const lines = ["Blocked x.example", "Shield active", "write failed", "started"];
    await mount({ get_log: () => lines.slice() });
    toggle();
    await flush();
    expect(scroll).not.toHaveBeenCalled(); // Live tab selected
    selectTab(/^Logs/);
    await flush();
    const classes = [...document.querySelectorAll(".log__line")].map((p) => p.className);
    expect(classes).toEqual(["log__line log__line--block", "log__line log__line--active", "log__line log__line--warn", "log__line log__line--info"]);
    expect(document.querySelector(".log")!.lastElementChild!.className).toBe("log__end");
    const afterSelect = scroll.mock.calls.length;
    expect(afterSelect).toBeGreaterThan(0);
    expect(scroll.mock.contexts.at(-1)).toBe(document.querySelector(".log__end"));
    expect(scroll.mock.calls.at(-1)![0]).toMatchObject({ behavior: "smooth" });
    await flush(5_000); // same lines again: still scrolled
    expect(scroll.mock.calls.length).toBe(afterSelect + 1);
  });

  it("shows its empty text and keeps the lines when a poll fails", async () => {
    const host = await mount({ get_log: () => [] });
    toggle();
    selectTab(/^Logs/);
    await flush();
    expect(screen.getByText("No log entries yet.")).toBeTruthy();
    host.handlers.get_log = () => ["one"];
    await flush(5_000);
    host.handlers.get_log = fail("invalid args");
    await flush(5_000);
    expect(screen.getByText("one")).toBeTruthy();
  });
});
