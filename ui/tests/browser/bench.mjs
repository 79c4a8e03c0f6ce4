// Benchmark (not a test): how long the DomainList takes from the host's
// list_domains answer to the first paint that shows it, for large blocklists,
// beside a baseline that builds the same rows with plain DOM calls in the
// same run. Also: heap and node counts, a removal (answer to repaint), and
// whether the panel still answers a click afterwards. Then the Block
// Manager's filter while typing into it at these sizes: the longest frame
// and the longest task, beside a plain filter of the whole list at each key
// run in the same page, and the keyboard's find-and-remove of one entry.
//
//   npm run bench            (RAMPARO_BENCH_SIZES=100000,1000000 to choose sizes)
import { launchBrowser, openPanel, serveDist } from "./harness.mjs";

const SIZES = (process.env.RAMPARO_BENCH_SIZES ?? "1000,100000,1000000").split(",").map(Number);
const STATUS = { active: true, domainCount: 12345, lastUpdated: "2026-12-13T14:05:09Z" };
const TIMEOUT = 300_000;

// Resolves after the next frame has been painted.
const AFTER_PAINT = "new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)))";

async function metrics(page) {
  const session = await page.context().newCDPSession(page);
  await session.send("Performance.enable");
  const { metrics } = await session.send("Performance.getMetrics");
  await session.detach();
  const get = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
  return { heapMB: get("JSHeapUsedSize") / 2 ** 20, nodes: get("Nodes") };
}

async function benchPanel(context, url, n) {
  const { page, problems } = await openPanel(context, url, { status: STATUS, generatedDomains: n, generatedImported: n });
  // The fake host notes when it answers; the page notes the first paint after it.
  await page.waitForFunction(() => window.__bench.paintedAt !== undefined, null, { timeout: TIMEOUT, polling: 50 });
  const r = await page.evaluate(() => ({
    ms: window.__bench.paintedAt - window.__bench.answeredAt,
    rows: document.querySelectorAll(".domain-list__block > div").length,
  }));
  // The panel draws the rows in view and near it; the rest as they are scrolled to.
  if (r.rows === 0 || r.rows > n) throw new Error(`panel drew ${r.rows} rows of ${n}`);
  const m = await metrics(page);

  // Remove the first entry: remove_domain, then list_domains answers n rows again.
  const removal = await page.evaluate(`(async () => {
    const before = window.__bench.paintedAt;
    document.querySelector(".domain-list__block > div > button").click();
    while (window.__bench.paintedAt === before) await new Promise((r) => setTimeout(r, 5));
    return window.__bench.paintedAt - window.__bench.answeredAt;
  })()`);

  // Still alive: a click on the Block Manager header is drawn.
  const click = await page.evaluate(`(async () => {
    const t0 = performance.now();
    document.querySelector(".block-manager .fold-header").click();
    await ${AFTER_PAINT};
    if (!document.querySelector(".block-manager__body")) throw new Error("Block Manager did not open");
    return performance.now() - t0;
  })()`);

  // The Block Manager's Imported section with the same number of entries.
  await page.waitForFunction((n) => document.querySelectorAll(".section__count")[1]?.textContent === n + " ▼", n, { timeout: TIMEOUT, polling: 50 });
  const section = await page.evaluate(`(async () => {
    const t0 = performance.now();
    document.querySelectorAll(".section__header")[1].click();
    await ${AFTER_PAINT};
    const first = document.querySelector(".section__content .domain-row__name");
    if (!first || first.textContent !== "host-0.tracker-0.example.com") throw new Error("section's first rows missing");
    const t = performance.now() - t0;
    // Its last entry is reachable by scrolling the section.
    const content = document.querySelector(".section__content");
    content.scrollTop = content.scrollHeight;
    await ${AFTER_PAINT};
    const last = [...content.querySelectorAll(".domain-row__name")].pop();
    if (!last || last.textContent !== "host-${n - 1}.tracker-${(n - 1) % 977}.example.com") throw new Error("section's last row unreachable");
    document.querySelectorAll(".section__header")[1].click();
    return t;
  })()`);

  // Scroll to the end of the list's box and see whether the last row is reachable.
  const end = await page.evaluate(`(async () => {
    const area = document.querySelector(".domain-list-box--long") ?? document.querySelector(".lower-area");
    area.scrollTop = area.scrollHeight;
    await ${AFTER_PAINT};
    const last = document.querySelector(".domain-list").lastElementChild.getBoundingClientRect();
    const box = area.getBoundingClientRect();
    return { scrollHeight: area.scrollHeight, lastRowVisible: last.bottom > box.top && last.top < box.bottom };
  })()`);

  await page.close();
  if (problems.length) throw new Error(problems.join("; "));
  return { ...r, ...m, removal, click, section, ...end };
}

// The same rows and blocks built with createElement/textContent, with the
// page's styles.
async function benchBaseline(context, url, n) {
  const { page } = await openPanel(context, url, { status: STATUS, domains: [] });
  await page.waitForSelector(".status-card--active");
  const ms = await page.evaluate(`(async () => {
    const domains = new Array(${n});
    for (let i = 0; i < ${n}; i++) domains[i] = "host-" + i + ".tracker-" + (i % 977) + ".example.com";
    const t0 = performance.now();
    const list = document.createElement("div");
    list.className = "domain-list";
    let block;
    for (let i = 0; i < domains.length; i++) {
      const domain = domains[i];
      if (i % 100 === 0) {
        block = document.createElement("div");
        block.className = "domain-list__block";
        block.style.containIntrinsicBlockSize = "auto " + (Math.min(100, domains.length - i) * 36 - 4) + "px";
        list.append(block);
      }
      const row = document.createElement("div");
      const button = document.createElement("button");
      button.setAttribute("aria-label", "Remove " + domain);
      const name = document.createElement("span");
      name.textContent = domain;
      row.append(name, button);
      block.append(row);
    }
    document.querySelector(".lower-area").prepend(list);
    await ${AFTER_PAINT};
    return performance.now() - t0;
  })()`);
  await page.close();
  return ms;
}

// What the host's answer costs the engine to turn from JSON into a value.
async function benchJsonParse(context, n) {
  const page = await context.newPage();
  const ms = await page.evaluate(`(() => {
    const domains = new Array(${n});
    for (let i = 0; i < ${n}; i++) domains[i] = "host-" + i + ".tracker-" + (i % 977) + ".example.com";
    const json = JSON.stringify(domains);
    const t0 = performance.now();
    JSON.parse(json);
    return performance.now() - t0;
  })()`);
  await page.close();
  return ms;
}

// Typing `text` into the Block Manager's filter, a key every `gapMs`, with
// `n` imported entries: the longest gap between frames and the longest task
// while typing, and how long after the last key the count says what
// matches. The baseline, in the same page: the whole list filtered at once
// at each key (what the page would do without its slices).
async function benchFilter(context, url, n, text = "host-12345", gapMs = 120) {
  const { page, problems } = await openPanel(context, url, { status: STATUS, domains: [], generatedImported: n });
  await page.click("text=Block Manager");
  await page.waitForFunction((n) => document.querySelectorAll(".section__count")[1]?.textContent === n + " ▼", n, { timeout: TIMEOUT, polling: 50 });
  const watch = `(() => {
    window.__frames = { last: performance.now(), gap: 0, task: 0 };
    const frame = (t) => {
      window.__frames.gap = Math.max(window.__frames.gap, t - window.__frames.last);
      window.__frames.last = t;
      window.__frames.raf = requestAnimationFrame(frame);
    };
    window.__frames.raf = requestAnimationFrame(frame);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__frames.task = Math.max(window.__frames.task, e.duration);
    }).observe({ type: "longtask" });
  })()`;
  const stop = `(() => { cancelAnimationFrame(window.__frames.raf); return window.__frames; })()`;
  const expected = Array.from({ length: n }, (_, i) => `host-${i}.tracker-${i % 977}.example.com`).filter((d) => d.includes(text)).length;

  await page.click(".filter-field");
  await page.waitForTimeout(300);
  await page.evaluate(watch);
  for (const c of text) {
    await page.keyboard.type(c);
    await page.waitForTimeout(gapMs);
  }
  const typed = await page.evaluate(() => performance.now());
  await page.waitForFunction((want) => document.querySelectorAll(".section__count")[1]?.textContent.startsWith(`${want} of`), expected, { timeout: TIMEOUT, polling: 10 });
  const settled = (await page.evaluate(() => performance.now())) - typed;
  const panel = await page.evaluate(stop);

  // The baseline: the same keys, each answered by a plain filter of the whole list.
  const baseline = await page.evaluate(`(async () => {
    const domains = new Array(${n});
    for (let i = 0; i < ${n}; i++) domains[i] = "host-" + i + ".tracker-" + (i % 977) + ".example.com";
    ${watch};
    const text = ${JSON.stringify(text)};
    for (let k = 1; k <= text.length; k++) {
      const q = text.slice(0, k);
      domains.filter((d) => d.toLowerCase().includes(q));
      await new Promise((r) => setTimeout(r, ${gapMs}));
    }
    return ${stop};
  })()`);
  await page.close();
  if (problems.length) throw new Error(problems.join("; "));
  return { gap: panel.gap, task: panel.task, settled, baseGap: baseline.gap, baseTask: baseline.task };
}

// Find and remove one entry with the keyboard alone, keys sent as fast as
// the page takes them: from the first Tab to the removal shown.
async function benchKeyboardFind(context, url, n) {
  const { page, problems } = await openPanel(context, url, { status: STATUS, generatedDomains: n, files: true });
  await page.waitForSelector(".domain-list__block > div", { timeout: TIMEOUT });
  const t0 = Date.now();
  for (let i = 0; i < 6; i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  await page.keyboard.type("host-4242.");
  await page.waitForFunction(() => document.querySelector(".section__count")?.textContent.startsWith("1 of"), null, { timeout: TIMEOUT, polling: 10 });
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Delete");
  await page.waitForFunction((n) => document.querySelector(".section__count")?.textContent.startsWith(`0 of ${n - 1}`), n, { timeout: TIMEOUT, polling: 10 });
  const ms = Date.now() - t0;
  await page.close();
  if (problems.length) throw new Error(problems.join("; "));
  return ms;
}

const fmt = (x, digits = 0) => x.toFixed(digits).padStart(8);

const server = await serveDist();
const browser = await launchBrowser();
try {
  console.log("DomainList: list_domains answer -> first paint (Chromium, 320x520)");
  console.log("    rows |  panel ms | baseline ms | ratio | JSON.parse ms | removal ms | click ms | section ms | heap MB |    nodes | last row reachable");
  for (const n of SIZES) {
    const panel = await benchPanel(browser.context, server.url, n);
    const baseline = await benchBaseline(browser.context, server.url, n);
    const parse = await benchJsonParse(browser.context, n);
    console.log(
      `${String(n).padStart(8)} | ${fmt(panel.ms)}  | ${fmt(baseline)}    | ${fmt(panel.ms / baseline, 2).slice(2)} | ${fmt(parse)}      | ${fmt(panel.removal)}   | ${fmt(panel.click)} | ${fmt(panel.section)}   | ${fmt(panel.heapMB)}| ${String(panel.nodes).padStart(8)} | ${panel.lastRowVisible ? "yes" : `no (scroll height ${panel.scrollHeight} px)`}`,
    );
  }
  console.log("Block Manager filter: typing host-12345, a key every 120 ms (longest frame gap and task, ms; plain filter per key beside it)");
  console.log("    rows | frame gap | longest task | settled after last key | plain: frame gap | longest task | keyboard find+remove ms");
  for (const n of SIZES) {
    const f = await benchFilter(browser.context, server.url, n);
    const find = await benchKeyboardFind(browser.context, server.url, n);
    console.log(
      `${String(n).padStart(8)} | ${fmt(f.gap)}  | ${fmt(f.task)}     | ${fmt(f.settled)}               | ${fmt(f.baseGap)}         | ${fmt(f.baseTask)}     | ${fmt(find)}`,
    );
  }
} finally {
  await browser.close();
  await server.close();
}
