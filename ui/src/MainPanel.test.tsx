import { act, fireEvent, screen } from "@testing-library/preact";
import { render as preactRender } from "preact";
import { describe, expect, it, vi } from "vitest";
import { LONG_LIST_ROWS } from "./DomainList";
import { MainPanel } from "./MainPanel";
import { MAX_LIST_HEIGHT_PX, ROWS_PER_BLOCK } from "./rowBlocks";
import { PhysicalSize } from "./shell";
import { deferred, fail, installFakeHost, quietHost, type Handler } from "./test/fakeHost";
import { flush, mount, panelWindow } from "./test/support";

vi.mock("./shell", async (original) => (await import("./test/support")).shellWithPanelWindow(original));

const LAST_UPDATED = "2026-12-13T10:20:30Z";

const start = (overrides: Record<string, Handler> = {}) => mount(<MainPanel />, overrides);

const field = () => screen.getByPlaceholderText("Block a domain...") as HTMLInputElement;
const submitButton = () => document.querySelector(".block-form__submit") as HTMLButtonElement;
const message = () => document.querySelector(".status-message")?.textContent ?? null;

function typeAndSubmit(text: string) {
  fireEvent.input(field(), { target: { value: text } });
  fireEvent.submit(field().form!);
}

describe("start-up in a hidden window (no animation frames)", () => {
  // Outside act(), as in the page: nothing here may wait for a frame, nor
  // for Preact's 35 ms fallback timer.
  it("starts its work on the next task, without a frame", async () => {
    const host = installFakeHost(quietHost());
    const root = document.createElement("div");
    document.body.append(root);
    try {
      preactRender(<MainPanel />, root);
      // The status read goes out first, with the first render itself, ahead
      // of the page's own start-up work.
      expect(host.calls.map((c) => c.name)).toEqual(["read_status", "get_screen_size"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(host.calls.map((c) => c.name).sort()).toEqual(["get_screen_size", "list_domains", "read_status"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(root.querySelector(".status-card__line")!.textContent).toBe("Active & Guarded");
    } finally {
      preactRender(null, root);
      root.remove();
    }
  });

  it("reads the status, sizes the window and loads the list without waiting for a frame", async () => {
    const host = await start();
    expect(host.callsOf("read_status")).toHaveLength(1);
    expect(host.callsOf("get_screen_size")).toHaveLength(1);
    expect(host.callsOf("list_domains")).toHaveLength(1);
    expect(screen.getByText("Active & Guarded")).toBeTruthy();
  });

  it("polls the status every 30 s for as long as the page lives", async () => {
    const host = await start();
    await flush(29_999);
    expect(host.callsOf("read_status")).toHaveLength(1);
    await flush(1);
    expect(host.callsOf("read_status")).toHaveLength(2);
    await flush(60_000);
    expect(host.callsOf("read_status")).toHaveLength(4);
  });
});

describe("StatusCard", () => {
  const time = new Date(LAST_UPDATED).toLocaleTimeString();
  const cases: Array<[string, Handler, string, string | null, boolean]> = [
    ["failed read", fail("No such file or directory (os error 2)"), "Daemon offline", null, false],
    ["active", () => ({ active: true, domainCount: 12345, lastUpdated: LAST_UPDATED }), "Active & Guarded", `12,345 domains · ${time}`, true],
    ["inactive", () => ({ active: false, domainCount: 12345, lastUpdated: LAST_UPDATED }), "Shields Offline", `12,345 domains · ${time}`, false],
    ["no active field", () => ({ domainCount: 7, lastUpdated: LAST_UPDATED }), "Shields Offline", `7 domains · ${time}`, false],
    ["unparseable time", () => ({ active: true, domainCount: 0, lastUpdated: "yesterday-ish" }), "Active & Guarded", "0 domains · Invalid Date", true],
  ];
  it.each(cases)("%s", async (_name, readStatus, line, detail, pulsing) => {
    await start({ read_status: readStatus });
    expect(document.querySelector(".status-card__line")!.textContent).toBe(line);
    expect(document.querySelector(".status-card__detail")?.textContent ?? null).toBe(detail);
    expect(document.querySelector(".status-dot")!.classList.contains("status-dot--active")).toBe(pulsing);
    expect(document.querySelector(".status-card")!.classList.contains("status-card--active")).toBe(pulsing);
  });

  it("shows offline after a failed poll and recovers on the next one", async () => {
    const host = await start();
    host.handlers.read_status = fail("EOF while parsing a value at line 1 column 0");
    await flush(30_000);
    expect(screen.getByText("Daemon offline")).toBeTruthy();
    host.handlers.read_status = quietHost().read_status;
    await flush(30_000);
    expect(screen.getByText("Active & Guarded")).toBeTruthy();
  });

  it("lets the last answer decide when reads overlap", async () => {
    const first = deferred<unknown>();
    let calls = 0;
    const host = await start({
      read_status: () => (++calls === 1 ? first.promise : { active: false, domainCount: 1, lastUpdated: LAST_UPDATED }),
    });
    await flush(30_000); // second read answers at once
    expect(screen.getByText("Shields Offline")).toBeTruthy();
    await act(() => first.resolve({ active: true, domainCount: 2, lastUpdated: LAST_UPDATED }));
    await flush();
    expect(screen.getByText("Active & Guarded")).toBeTruthy();
    expect(host.callsOf("read_status")).toHaveLength(2);
  });
});

describe("window sizing", () => {
  const cases: Array<[number, number, number]> = [
    [1440, 320, 580],
    [1799, 320, 580],
    [1800, 340, 600],
    [2880, 380, 660],
    [5000, 480, 820],
  ];
  it.each(cases)("screen width %d requests %d x %d device pixels once; the refusal is ignored", async (screenWidth, w, h) => {
    await start({ get_screen_size: () => ({ width: screenWidth, height: 900 }) });
    await flush(120_000);
    expect(panelWindow.setSize).toHaveBeenCalledTimes(1);
    const [size] = panelWindow.setSize.mock.calls[0];
    expect(size).toBeInstanceOf(PhysicalSize);
    expect(size).toEqual(new PhysicalSize(w, h));
  });
});

describe("drag region", () => {
  it("starts a drag on a primary press and toggles maximise on double click, ignoring refusals", async () => {
    panelWindow.toggleMaximize.mockRejectedValue("refused");
    await start();
    const header = document.querySelector(".panel-header")!;
    fireEvent.mouseDown(header, { button: 2 });
    expect(panelWindow.startDragging).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByText("Ramparo"), { button: 0 });
    expect(panelWindow.startDragging).toHaveBeenCalledTimes(1);
    fireEvent.dblClick(header);
    expect(panelWindow.toggleMaximize).toHaveBeenCalledTimes(1);
    await flush();
  });
});

describe("BlockForm", () => {
  it("sends the trimmed draft, is busy meanwhile, clears it and refreshes 1500 ms later", async () => {
    const answer = deferred<null>();
    const host = await start({ send_ipc: () => answer.promise });
    typeAndSubmit("  Example.COM \t");
    await flush();
    expect(host.callsOf("send_ipc").map((c) => c.args)).toEqual([{ cmd: "add", domain: "Example.COM" }]);
    expect(field().disabled).toBe(true);
    expect(submitButton().disabled).toBe(true);
    expect(submitButton().textContent).toBe("…");

    await act(() => answer.resolve(null));
    await flush();
    expect(field().value).toBe("");
    expect(field().disabled).toBe(false);
    expect(submitButton().textContent).toBe("↵");

    host.reset();
    await flush(1_499);
    expect(host.calls).toEqual([]);
    await flush(1);
    expect(host.callsOf("read_status")).toHaveLength(1);
    expect(host.callsOf("list_domains")).toHaveLength(1);
  });

  it("on failure logs to the console, keeps the draft and refreshes nothing", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const host = await start({ send_ipc: fail("Daemon not reachable: Connection refused (os error 111)") });
    typeAndSubmit("bad.example");
    await flush();
    expect(consoleError).toHaveBeenCalledWith("IPC failed:", "Daemon not reachable: Connection refused (os error 111)");
    expect(field().value).toBe("bad.example");
    expect(field().disabled).toBe(false);
    host.reset();
    await flush(5_000);
    expect(host.calls).toEqual([]);
  });

  it.each(["", "   ", " \t "])("sends nothing for the blank draft %j", async (draft) => {
    const host = await start();
    typeAndSubmit(draft);
    await flush();
    expect(host.callsOf("send_ipc")).toEqual([]);
    expect(field().disabled).toBe(false);
    expect(field().value).toBe(draft);
  });
});

describe("Export and Import", () => {
  const exportButton = () => screen.getByText("↑ Export");
  const importButton = () => screen.getByText("↓ Import");

  it("shows the export path for 3 s", async () => {
    await start({ export_blocklist: () => "/Users/me/Desktop/ramparo-blocklist.txt" });
    fireEvent.click(exportButton());
    await flush();
    expect(message()).toBe("Exported to /Users/me/Desktop/ramparo-blocklist.txt");
    await flush(2_999);
    expect(message()).not.toBeNull();
    await flush(1);
    expect(message()).toBeNull();
  });

  it("never cancels a message timer: a second export 2 s later shows for about 1 s", async () => {
    let n = 0;
    await start({ export_blocklist: () => `/out/${++n}.txt` });
    fireEvent.click(exportButton());
    await flush(2_000);
    fireEvent.click(exportButton());
    await flush();
    expect(message()).toBe("Exported to /out/2.txt");
    await flush(999);
    expect(message()).toBe("Exported to /out/2.txt");
    await flush(1);
    expect(message()).toBeNull(); // cleared by the first export's timer
  });


  it.each([null, ""])("makes no call when the prompt answers %j", async (answer) => {
    const prompt = vi.fn(() => answer);
    vi.stubGlobal("prompt", prompt);
    const host = await start();
    fireEvent.click(importButton());
    await flush(3_000);
    expect(prompt).toHaveBeenCalledWith("Path to import file:", "");
    expect(host.callsOf("import_blocklist")).toEqual([]);
  });

  it("imports the path as typed, then clears the message and refreshes list and status after 2 s", async () => {
    vi.stubGlobal("prompt", () => " /tmp/hosts list.txt ");
    const host = await start({ import_blocklist: () => 0 });
    fireEvent.click(importButton());
    await flush();
    expect(host.callsOf("import_blocklist").map((c) => c.args)).toEqual([{ path: " /tmp/hosts list.txt " }]);
    expect(message()).toBe("Imported 0 new domains");
    host.reset();
    await flush(1_999);
    expect(host.calls).toEqual([]);
    await flush(1);
    expect(message()).toBeNull();
    expect(host.calls.map((c) => c.name).sort()).toEqual(["list_domains", "read_status"]);
  });

});

describe("a failure is said in the message line", () => {
  const cases: Array<[string, Record<string, Handler>, () => void, string]> = [
    [
      "block, a name the daemon refuses",
      { send_ipc: fail("invalid domain: a..example is not a valid DNS name") },
      () => typeAndSubmit("a..example"),
      "Block failed: invalid domain: a..example is not a valid DNS name",
    ],
    [
      "block, the daemon gone",
      { send_ipc: fail("Daemon not reachable: No such file or directory (os error 2)") },
      () => typeAndSubmit("a.example"),
      "Block failed: Daemon not reachable: No such file or directory (os error 2)",
    ],
    [
      "import of a path that does not exist",
      { import_blocklist: fail("No such file or directory (os error 2)") },
      () => fireEvent.click(screen.getByText("↓ Import")),
      "Import failed: No such file or directory (os error 2)",
    ],
    [
      "export with no Desktop folder",
      { export_blocklist: fail("No such file or directory (os error 2)") },
      () => fireEvent.click(screen.getByText("↑ Export")),
      "Export failed: No such file or directory (os error 2)",
    ],
  ];
  it.each(cases)("%s: the host's error text as an error for 5 s; nothing refreshed", async (_, failing, act, said) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("prompt", () => "/nope");
    const host = await start(failing);
    act();
    await flush();
    expect(message()).toBe(said);
    const line = document.querySelector(".status-message")!;
    expect(line.classList.contains("status-message--error")).toBe(true);
    expect(line.getAttribute("title")).toBe(said);
    expect(line.parentElement!.getAttribute("role")).toBe("status");
    host.reset();
    await flush(4_999);
    expect(message()).toBe(said);
    await flush(1);
    expect(message()).toBeNull();
    expect(host.calls).toEqual([]);
  });

  it("keeps the news in its own colour", async () => {
    await start();
    fireEvent.click(screen.getByText("↑ Export"));
    await flush();
    expect(document.querySelector(".status-message")!.classList.contains("status-message--error")).toBe(false);
  });
});

describe("DomainList inside the panel", () => {
  const rows = () => [...document.querySelectorAll(".domain-list__block > div > span")].map((e) => e.textContent);

  it("draws nothing while empty", async () => {
    await start({ list_domains: () => [] });
    expect(document.querySelector(".domain-list")).toBeNull();
    expect(document.querySelector(".lower-area")!.firstElementChild!.className).toBe("block-manager");
  });

  it("loads again at each refreshCounter, keeping its rows (and the place scrolled to) until the new answer", async () => {
    const second = deferred<string[]>();
    let calls = 0;
    await start({ list_domains: () => (++calls === 1 ? ["a.example"] : second.promise) });
    expect(rows()).toEqual(["a.example"]);
    const list = document.querySelector(".domain-list");
    typeAndSubmit("b.example");
    await flush(1_500);
    expect(calls).toBe(2);
    expect(rows()).toEqual(["a.example"]);
    await act(() => second.resolve(["a.example", "b.example"]));
    await flush();
    expect(rows()).toEqual(["a.example", "b.example"]);
    expect(document.querySelector(".domain-list")).toBe(list);
  });

  it.each([
    [LONG_LIST_ROWS, false],
    [LONG_LIST_ROWS + 1, true],
  ])("with %i rows scrolls in a box of its own: %s", async (count, long) => {
    await start({ list_domains: () => Array.from({ length: count }, (_, i) => `d${i}.example`) });
    expect(document.querySelector(".domain-list-box")!.classList.contains("domain-list-box--long")).toBe(long);
  });

  it("removes the pressed row's entry and reloads only the list", async () => {
    let list = ["one.example", "dup.example", "two.example", "dup.example"];
    const host = await start({
      list_domains: () => list,
      remove_domain: ({ domain }: { domain: string }) => {
        list = list.filter((d) => d !== domain);
        return null;
      },
    });
    host.reset();
    const buttons = screen.getAllByRole("button", { name: "Remove dup.example" });
    expect(buttons).toHaveLength(2);
    fireEvent.click(buttons[1]);
    await flush();
    expect(host.calls).toEqual([
      { name: "remove_domain", args: { domain: "dup.example" } },
      { name: "list_domains", args: undefined },
    ]);
    expect(rows()).toEqual(["one.example", "two.example"]);
  });

  it.each([
    ["the entry stays: the focus stays on it", ["a.example", "b.example", "c.example"], "b.example", "Remove b.example"],
    ["the entry left: the focus goes to the row now in its place", ["a.example", "c.example"], "b.example", "Remove c.example"],
    ["the last entry left: the focus goes to the new last row", ["a.example", "b.example"], "c.example", "Remove b.example"],
    ["an entry above was added: the focus follows the entry", ["new.example", "a.example", "b.example", "c.example"], "b.example", "Remove b.example"],
  ])("keeps a keyboard user's place when the list reloads: %s", async (_, after, pressed, focusedName) => {
    let list = ["a.example", "b.example", "c.example"];
    await start({ list_domains: () => list, remove_domain: () => null });
    const button = screen.getByRole("button", { name: `Remove ${pressed}` });
    button.focus();
    list = after;
    fireEvent.click(button);
    await flush();
    expect(rows()).toEqual(after);
    expect(document.activeElement?.getAttribute("aria-label")).toBe(focusedName);
  });

  it("keeps the focused button across the reload after a removal, on the row that took its place", async () => {
    let list = ["a.example", "b.example", "c.example"];
    await start({
      list_domains: () => list,
      remove_domain: ({ domain }: { domain: string }) => {
        list = list.filter((d) => d !== domain);
        return null;
      },
    });
    const button = screen.getByRole("button", { name: "Remove b.example" });
    button.focus();
    fireEvent.click(button);
    await flush();
    expect(rows()).toEqual(["a.example", "c.example"]);
    expect(document.activeElement).toBe(button);
    expect(button.isConnected).toBe(true);
    expect(button.getAttribute("aria-label")).toBe("Remove c.example");
  });

  it("is one stop for Tab; the arrows, Home and End move along it and Delete removes the row", async () => {
    let list = ["a.example", "b.example", "c.example", "d.example"];
    const host = await start({
      list_domains: () => list,
      remove_domain: ({ domain }: { domain: string }) => {
        list = list.filter((d) => d !== domain);
        return null;
      },
    });
    const buttons = () => [...document.querySelectorAll<HTMLButtonElement>(".domain-list button")];
    const stops = () => buttons().filter((b) => b.tabIndex === 0).map((b) => b.getAttribute("aria-label"));
    expect(stops()).toEqual(["Remove a.example"]);
    buttons()[0].focus();
    const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });
    key("ArrowDown");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove b.example");
    expect(stops()).toEqual(["Remove b.example"]);
    key("End");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove d.example");
    key("ArrowDown"); // stays at the end
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove d.example");
    key("Home");
    key("ArrowUp");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove a.example");
    key("ArrowDown");
    host.reset();
    key("Delete");
    await flush();
    expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: "b.example" }]);
    expect(rows()).toEqual(["a.example", "c.example", "d.example"]);
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Remove c.example");
    expect(stops()).toEqual(["Remove c.example"]);
  });

  it("maps a pressed row to its entry across blocks of rows", async () => {
    const list = Array.from({ length: 2 * ROWS_PER_BLOCK + 7 }, (_, i) => `d${i}.example`);
    const host = await start({ list_domains: () => list });
    expect(rows()).toEqual(list);
    for (const i of [0, ROWS_PER_BLOCK - 1, ROWS_PER_BLOCK, 2 * ROWS_PER_BLOCK + 6]) {
      host.reset();
      fireEvent.click(document.querySelectorAll(".domain-list__block > div > button")[i]);
      await flush();
      expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: `d${i}.example` }]);
    }
  });

  it("shows markup in an answer as text, labels and removes it exactly", async () => {
    const hostile = ["</script><img src=x onerror=alert(1)>", "<b>&amp;</b>", "a.example"];
    let list = hostile;
    const host = await start({
      list_domains: () => list,
      remove_domain: ({ domain }: { domain: string }) => {
        list = list.filter((d) => d !== domain);
        return null;
      },
    });
    expect(rows()).toEqual(hostile);
    const listElement = document.querySelector(".domain-list")!;
    expect(listElement.querySelectorAll("img, script, b")).toHaveLength(0);
    // The drawn rows' box, then a block of three rows of three elements.
    expect(listElement.querySelectorAll("*")).toHaveLength(2 + 3 * hostile.length);
    // A parent re-render (the status poll) leaves the rows it did not draw.
    await flush(30_000);
    expect(host.callsOf("read_status")).toHaveLength(2);
    expect(rows()).toEqual(hostile);
    host.reset();
    fireEvent.click(screen.getByRole("button", { name: "Remove " + hostile[0] }));
    await flush();
    expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: hostile[0] }]);
    expect(rows()).toEqual(hostile.slice(1));
  });

  it.each([
    ["shifts every row by one", (l: string[]) => l.slice(1)],
    ["drops a whole block", (l: string[]) => l.slice(0, ROWS_PER_BLOCK)],
    ["changes rows inside full blocks only", (l: string[]) => l.map((d, i) => (i % 7 === 3 ? "x" + d : d))],
    ["grows by blocks", (l: string[]) => [...l, ...l.map((d) => "y" + d)]],
    ["shrinks to one row", (l: string[]) => l.slice(-1)],
  ])("shows the reloaded answer after a removal that %s", async (_, next) => {
    const first = Array.from({ length: 2 * ROWS_PER_BLOCK + 7 }, (_, i) => `d${i}.example`);
    let list = first;
    await start({
      list_domains: () => list,
      remove_domain: () => {
        list = next(first);
        return null;
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Remove d0.example" }));
    await flush();
    // Without layout the view counts as empty and at the top: the first
    // three blocks are drawn.
    const expected = next(first).slice(0, 3 * ROWS_PER_BLOCK);
    expect(rows()).toEqual(expected);
    const labels = [...document.querySelectorAll(".domain-list__block > div > button")].map((b) => b.getAttribute("aria-label"));
    expect(labels).toEqual(expected.map((d) => "Remove " + d));
    const blocks = [...document.querySelectorAll(".domain-list__block")].map((b) => b.children.length);
    expect(blocks).toEqual(expected.map((_, i) => i).filter((i) => i % ROWS_PER_BLOCK === 0).map((i) => Math.min(ROWS_PER_BLOCK, expected.length - i)));
  });

  it("draws the rows scrolled to, down to the last of a million, and removes it", async () => {
    const list = Array.from({ length: 1_000_000 }, (_, i) => `d${i}.example`);
    const host = await start({ list_domains: () => list, remove_domain: () => null });
    const area = document.querySelector(".lower-area")!;
    const listElement = document.querySelector<HTMLElement>(".domain-list")!;
    const height = parseFloat(listElement.style.height);
    expect(height).toBeLessThanOrEqual(MAX_LIST_HEIGHT_PX);
    // Scrolled to the end: the list's top is `height - 400` px above a
    // 400 px view.
    (area as HTMLElement).style.overflowY = "auto";
    Object.defineProperty(area, "clientHeight", { value: 400 });
    area.getBoundingClientRect = () => ({ top: 0 }) as DOMRect;
    listElement.getBoundingClientRect = () => ({ top: -(height - 400) }) as DOMRect;
    fireEvent.scroll(area);
    const shown = rows();
    expect(shown[shown.length - 1]).toBe("d999999.example");
    expect(shown.length).toBeLessThanOrEqual(3 * ROWS_PER_BLOCK);
    // The last row ends at the list's bottom.
    const drawn = listElement.querySelector<HTMLElement>(".domain-list__rows")!;
    const blocks = drawn.children.length;
    expect(parseFloat(drawn.style.top) + blocks * ROWS_PER_BLOCK * 36 - 4).toBeCloseTo(height, 3);
    host.reset();
    fireEvent.click(screen.getByRole("button", { name: "Remove d999999.example" }));
    await flush();
    expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: "d999999.example" }]);
  }, 60_000);

  it("keeps the row when removal fails", async () => {
    const host = await start({ list_domains: () => ["keep.example"], remove_domain: fail("Permission denied (os error 13)") });
    host.reset();
    fireEvent.click(screen.getByRole("button", { name: "Remove keep.example" }));
    await flush();
    expect(host.calls.map((c) => c.name)).toEqual(["remove_domain"]);
    expect(rows()).toEqual(["keep.example"]);
  });
});

describe("hostile answers are shown as text", () => {
  it("creates no element from a domain name, log line or process name", async () => {
    const domain = "</script><img src=x onerror=alert(1)>";
    const line = "block ${alert(1)} `rm -rf /` <b>bold</b>";
    await start({
      list_domains: () => [domain],
      get_log: () => [line],
      get_active_connections: () => [{ process: "<svg onload=alert(1)>", pid: "1", destination: "<i>x</i>", state: "" }],
    });
    fireEvent.click(screen.getByText("Network Activity"));
    await flush();
    expect(document.querySelector(".domain-list__block > div > span")!.textContent).toBe(domain);
    expect(document.querySelector(".net-table__process")!.textContent).toBe("<svg onload=alert(1)>");
    fireEvent.click(screen.getByText("Logs"));
    await flush();
    expect(document.querySelector(".log__line")!.textContent).toBe(line);
    expect(document.querySelectorAll("img, script, svg, b, i")).toHaveLength(0);
  });
});
