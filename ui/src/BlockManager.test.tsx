import { act, fireEvent, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { describe, expect, it, vi } from "vitest";
import "./scheduling";
import { BlockManager } from "./BlockManager";
import { REMOTE_LIST_URL } from "./RemoteListCard";
import { MAX_LIST_HEIGHT_PX, ROWS_PER_BLOCK } from "./rowBlocks";
import { deferred, fail, type Handler } from "./test/fakeHost";
import { flush, mount as mountView } from "./test/support";

// The Block Manager as the panel holds it: a reported change raises the
// panel's refreshCounter (as do a block, an import and a removal in the main
// list: `changeLists`).
async function mount(overrides: Record<string, Handler> = {}) {
  const onChanged = vi.fn();
  let raise = () => {};
  function Panel() {
    const [refreshCounter, setRefreshCounter] = useState(0);
    raise = () => setRefreshCounter((n) => n + 1);
    return (
      <BlockManager
        refreshCounter={refreshCounter}
        onChanged={() => {
          onChanged();
          raise();
        }}
      />
    );
  }
  const host = await mountView(<Panel />, overrides);
  const changeLists = async () => {
    act(() => raise());
    await flush();
  };
  return { host, onChanged, changeLists };
}

const toggleManager = () => fireEvent.click(screen.getByText("Block Manager"));
const sectionHeader = (title: string) => screen.getByText(title).closest("button")!;
const countOf = (title: string) => sectionHeader(title).querySelector(".section__count")!.textContent;
const openSections = () => document.querySelectorAll(".section__content").length;
const names = () => [...document.querySelectorAll(".domain-row__name")].map((e) => e.textContent);

describe("BlockManager", () => {
  it("is closed at start and calls nothing", async () => {
    const { host } = await mount();
    expect(host.calls).toEqual([]);
    expect(screen.getByText("▼")).toBeTruthy();
    expect(document.querySelector(".block-manager__body")).toBeNull();
  });

  it("shows empty sections with zero counts and their empty texts", async () => {
    await mount();
    toggleManager();
    await flush();
    expect(screen.getByText("▲")).toBeTruthy();
    expect(countOf("Custom")).toBe("0 ▼");
    expect(countOf("Imported")).toBe("0 ▼");
    fireEvent.click(sectionHeader("Custom"));
    fireEvent.click(sectionHeader("Imported"));
    expect(countOf("Custom")).toBe("0 ▲");
    expect(screen.getByText("No custom blocks yet.")).toBeTruthy();
    expect(screen.getByText("Nothing imported yet.")).toBeTruthy();
  });

  it("reloads both lists on every opening and resets the sections on closing", async () => {
    let custom = ["a.example"];
    const { host } = await mount({ list_custom: () => custom, list_imported: () => ["i.example", "j.example"] });
    toggleManager();
    await flush();
    expect(countOf("Custom")).toBe("1 ▼");
    expect(countOf("Imported")).toBe("2 ▼");
    fireEvent.click(sectionHeader("Custom"));
    expect(names()).toEqual(["a.example"]);

    toggleManager(); // close
    const slow = deferred<string[]>();
    host.handlers.list_custom = () => slow.promise;
    custom = ["a.example", "b.example"];
    toggleManager(); // reopen
    await flush();
    expect(openSections()).toBe(0);
    expect(countOf("Custom")).toBe("1 ▼"); // previous list until the answer
    await act(() => slow.resolve(custom));
    await flush();
    expect(countOf("Custom")).toBe("2 ▼");
    expect(host.callsOf("list_custom")).toHaveLength(2);
    expect(host.callsOf("list_imported")).toHaveLength(2);
  });

  it("keeps a list when its load fails, independently of the other", async () => {
    const { host } = await mount({ list_custom: () => ["c.example"], list_imported: () => ["i.example"] });
    toggleManager();
    await flush();
    toggleManager();
    host.handlers.list_custom = fail("unreachable");
    host.handlers.list_imported = () => [];
    toggleManager();
    await flush();
    expect(countOf("Custom")).toBe("1 ▼");
    expect(countOf("Imported")).toBe("0 ▼");
  });

  it("after a removal reports the change, and the panel's change reloads both lists", async () => {
    let blocklist = ["c.example", "i.example"];
    const imported = ["i.example"];
    const { host, onChanged } = await mount({
      list_custom: () => blocklist.filter((d) => !imported.includes(d)),
      list_imported: () => imported,
      remove_domain: ({ domain }: { domain: string }) => {
        blocklist = blocklist.filter((d) => d !== domain);
        return null;
      },
    });
    toggleManager();
    await flush();
    fireEvent.click(sectionHeader("Imported"));
    host.reset();
    fireEvent.click(document.querySelector(".domain-row__remove")!);
    await flush();
    expect(host.calls.map((c) => c.name)).toEqual(["remove_domain", "list_custom", "list_imported"]);
    expect(host.calls[0].args).toEqual({ domain: "i.example" });
    expect(onChanged).toHaveBeenCalledTimes(1);
    // Still imported, only gone from the blocklist; the section stays open.
    expect(names()).toEqual(["i.example"]);
  });

  it("follows a change the panel made while it is open (an import), and none while closed", async () => {
    let imported = ["i.example"];
    const { host, changeLists } = await mount({ list_imported: () => imported });
    await changeLists();
    expect(host.calls).toEqual([]); // closed: nothing to show
    toggleManager();
    await flush();
    expect(countOf("Imported")).toBe("1 ▼");
    imported = ["i.example", "j.example", "k.example"];
    host.reset();
    await changeLists();
    expect(host.calls.map((c) => c.name)).toEqual(["list_custom", "list_imported"]);
    expect(countOf("Imported")).toBe("3 ▼");
  });

  it("takes the answer to the latest load when reloads overlap", async () => {
    const slow = deferred<string[]>();
    let calls = 0;
    const { changeLists } = await mount({ list_custom: () => (++calls === 2 ? slow.promise : calls === 1 ? ["a.example"] : ["a.example", "b.example"]) });
    toggleManager();
    await flush();
    await changeLists(); // the second load, answered late
    await changeLists(); // the third, answered at once
    expect(countOf("Custom")).toBe("2 ▼");
    await act(() => slow.resolve(["stale.example"]));
    await flush();
    expect(countOf("Custom")).toBe("2 ▼");
  });

  it("draws a million imported entries in the section's own scrolling box, down to the last, and removes it", async () => {
    const imported = Array.from({ length: 1_000_000 }, (_, i) => `i${i}.example`);
    const { host } = await mount({ list_imported: () => imported, remove_domain: () => null });
    toggleManager();
    await flush();
    fireEvent.click(sectionHeader("Imported"));
    // Without layout the view counts as empty and at the top: the first
    // three blocks are drawn, not the million.
    expect(names()).toEqual(imported.slice(0, 3 * ROWS_PER_BLOCK));
    const box = document.querySelector<HTMLElement>(".section__content")!;
    const list = box.querySelector<HTMLElement>(".section__list")!;
    const height = parseFloat(list.style.height);
    expect(height).toBe(Math.min(MAX_LIST_HEIGHT_PX, 1_000_000 * 27 - 2));
    // The box (144 px high) scrolled to its end.
    box.style.overflowY = "auto";
    Object.defineProperty(box, "clientHeight", { value: 144 });
    box.getBoundingClientRect = () => ({ top: 0 }) as DOMRect;
    list.getBoundingClientRect = () => ({ top: -(height - 144) }) as DOMRect;
    fireEvent.scroll(box);
    const shown = names();
    expect(shown[shown.length - 1]).toBe("i999999.example");
    expect(shown.length).toBeLessThanOrEqual(3 * ROWS_PER_BLOCK);
    host.reset();
    fireEvent.click(screen.getByRole("button", { name: "Remove i999999.example" }));
    await flush();
    expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: "i999999.example" }]);
  }, 60_000);

  describe("the filter", () => {
    const filterField = () => screen.getByRole("searchbox", { name: "Filter blocked domains" }) as HTMLInputElement;
    const type = async (text: string) => {
      fireEvent.input(filterField(), { target: { value: text } });
      await flush(100);
    };
    const lists = {
      list_custom: () => ["ads.example.net", "mine.test", "Tracker.Example.com"],
      list_imported: () => ["casino.example", "ads.casino.test", "news.example.org", "poker.test"],
    };

    it("narrows both sections as typed; their counts say how many match of how many", async () => {
      await mount(lists);
      toggleManager();
      await flush();
      expect(filterField().value).toBe("");
      expect(countOf("Custom")).toBe("3 ▼");
      await type("ADS ");
      // Typing into the empty field opens the sections to show the matches.
      expect(openSections()).toBe(2);
      expect(countOf("Custom")).toBe("1 of 3 ▲");
      expect(countOf("Imported")).toBe("1 of 4 ▲");
      expect(names()).toEqual(["ads.example.net", "ads.casino.test"]);
      await type("example");
      expect(names()).toEqual(["ads.example.net", "Tracker.Example.com", "casino.example", "news.example.org"]);
      await type("nothing-like-it");
      expect(countOf("Custom")).toBe("0 of 3 ▲");
      expect(screen.getAllByText("No matches.")).toHaveLength(2);
      // Emptied, the field gives back the sections as they were.
      await type("");
      expect(countOf("Custom")).toBe("3 ▲");
      expect(countOf("Imported")).toBe("4 ▲");
      expect(names()).toHaveLength(7);
    });

    it("keeps a section's own empty text where it has no entries at all", async () => {
      await mount({ list_custom: () => [], list_imported: () => ["poker.test"] });
      toggleManager();
      await flush();
      await type("zzz");
      expect(screen.getByText("No custom blocks yet.")).toBeTruthy();
      expect(screen.getByText("No matches.")).toBeTruthy();
    });

    it("removes a matching entry; the lists loaded again are filtered as well", async () => {
      let custom = ["ads.example.net", "mine.test"];
      const { host } = await mount({
        list_custom: () => custom,
        remove_domain: ({ domain }: { domain: string }) => {
          custom = custom.filter((d) => d !== domain);
          return null;
        },
      });
      toggleManager();
      await flush();
      await type("mine");
      host.reset();
      fireEvent.click(screen.getByRole("button", { name: "Remove mine.test" }));
      await flush(100);
      expect(host.callsOf("remove_domain").map((c) => c.args)).toEqual([{ domain: "mine.test" }]);
      expect(countOf("Custom")).toBe("0 of 1 ▲");
      expect(filterField().value).toBe("mine");
    });

    it("is emptied with the closing", async () => {
      await mount(lists);
      toggleManager();
      await flush();
      await type("ads");
      toggleManager();
      toggleManager();
      await flush();
      expect(filterField().value).toBe("");
      expect(countOf("Imported")).toBe("4 ▼");
    });

    it("finds among a million imported entries what a plain filter finds", async () => {
      const imported = Array.from({ length: 1_000_000 }, (_, i) => `i${i}.example`);
      await mount({ list_imported: () => imported });
      toggleManager();
      await flush();
      for (const text of ["i99999", "i999999", "i12345."]) {
        fireEvent.input(filterField(), { target: { value: text } });
        await flush(5_000);
        expect(countOf("Imported")).toBe(`${imported.filter((d) => d.includes(text)).length} of 1000000 ▲`);
      }
      expect(names()).toEqual(["i12345.example"]);
    }, 60_000);
  });

  it("changes nothing when a removal fails", async () => {
    const { host, onChanged } = await mount({
      list_custom: () => ["c.example"],
      remove_domain: fail("Permission denied (os error 13)"),
    });
    toggleManager();
    await flush();
    fireEvent.click(sectionHeader("Custom"));
    host.reset();
    fireEvent.click(document.querySelector(".domain-row__remove")!);
    await flush();
    expect(host.calls.map((c) => c.name)).toEqual(["remove_domain"]);
    expect(onChanged).not.toHaveBeenCalled();
    expect(names()).toEqual(["c.example"]);
  });

  it("links the remote list to its public page, opened outside with no referrer", async () => {
    await mount();
    toggleManager();
    await flush();
    const link = screen.getByText("View on GitHub ↗") as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe(REMOTE_LIST_URL);
    expect(REMOTE_LIST_URL).toBe("https://github.com/StevenBlack/hosts/tree/master/alternates/fakenews-gambling");
    expect(link.target).toBe("_blank");
    expect(link.rel.split(" ").sort()).toEqual(["noopener", "noreferrer"]);
    expect(screen.getByText("Remote (91k+)")).toBeTruthy();
    expect(screen.getByText("Quorvel — fakenews + gambling filter")).toBeTruthy();
  });
});
