import { describe, expect, it, vi } from "vitest";
import { normaliseQuery, Search } from "./domainFilter";

// Runs one search to its end on the fake clock; how many tasks it took.
async function search(domains: readonly string[], query: string, within: number[] | null = null) {
  let result: { indexes: number[]; matches: string[] } | undefined;
  let tasks = 1;
  new Search(domains, query, within, (indexes, matches) => (result = { indexes, matches }));
  while (result === undefined) {
    vi.advanceTimersToNextTimer();
    tasks++;
  }
  const found: { indexes: number[]; matches: string[] } = result;
  return { ...found, tasks };
}

const plain = (domains: readonly string[], query: string) => domains.filter((d) => d.toLowerCase().includes(query));

describe("Search", () => {
  const domains = ["ads.example.net", "Tracker.Example.com", "cdn.ads.test", "shop.example", "ADS.big.example"];

  it.each([
    ["ads", ["ads.example.net", "cdn.ads.test", "ADS.big.example"]],
    ["example", ["ads.example.net", "Tracker.Example.com", "shop.example", "ADS.big.example"]],
    [".com", ["Tracker.Example.com"]],
    ["nothing", []],
  ])("finds what holds %j, whatever its case, in list order", async (query, expected) => {
    const { matches, indexes } = await search(domains, query);
    expect(matches).toEqual(expected);
    expect(indexes.map((i) => domains[i])).toEqual(expected);
  });

  it("narrowed to an earlier search's matches gives what a whole search gives", async () => {
    const first = await search(domains, "ad");
    for (const query of ["ads", "ads.", "ads.b"]) {
      const narrowed = await search(domains, query, first.indexes);
      expect(narrowed.matches).toEqual(plain(domains, query));
    }
  });

  it("searches a million entries in slices, each a task of its own, with the same result", async () => {
    const many = Array.from({ length: 1_000_000 }, (_, i) => (i % 3 ? `host-${i}.tracker.example` : `Ads-${i}.example`));
      // Each look at the clock finds a slice's time gone.
    let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 10));
    const { matches, tasks } = await search(many, "ads-99");
    expect(tasks).toBeGreaterThan(100);
    expect(matches).toEqual(plain(many, "ads-99"));
  });

  it("ends nothing once cancelled", async () => {
      let now = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (now += 10));
    let ended = false;
    const running = new Search(Array.from({ length: 100_000 }, (_, i) => `d${i}`), "d", null, () => (ended = true));
    running.cancel();
    await vi.runAllTimersAsync();
    expect(ended).toBe(false);
  });
});

describe("normaliseQuery", () => {
  it.each([
    ["  Ads.Example  ", "ads.example"],
    ["\t", ""],
    ["İ", "i̇"],
  ])("%j reads as %j", (text, query) => {
    expect(normaliseQuery(text)).toBe(query);
  });
});
