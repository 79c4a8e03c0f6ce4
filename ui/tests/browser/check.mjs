// Browser check of the built panel page in Chromium with a fake host:
// screenshots of the main states for people to look at, and assertions on the
// computed styles and behaviours that matter. Exits non-zero on a failure.
//
//   npm run browser-check        (RAMPARO_SCREENSHOT_DIR overrides the output folder)
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import { distFiles, launchBrowser, openPanel, serveDist, UI_DIR } from "./harness.mjs";

// RAMPARO_SCREENSHOT_DIR is taken relative to the working directory; the
// default lies beside ui/ in the repository's build/ folder.
const SHOT_DIR = process.env.RAMPARO_SCREENSHOT_DIR
  ? resolve(process.env.RAMPARO_SCREENSHOT_DIR)
  : resolve(UI_DIR, "../build/screenshots");

const STATUS = { active: true, domainCount: 12345, lastUpdated: "2026-12-13T14:05:09Z" };
const HOSTILE_DOMAIN = "</script><img src=x onerror=alert(1)>";
const DOMAINS = [
  "ads.doubleclick.net",
  "tracker.example.com",
  "a-very-long-subdomain-name.of.some.analytics-provider.example.org",
  HOSTILE_DOMAIN,
];
const SCENARIO = {
  status: STATUS,
  domains: DOMAINS,
  custom: ["ads.doubleclick.net", "tracker.example.com", HOSTILE_DOMAIN],
  imported: ["betting-odds.example", "casino-royale.example", "daily-fake-news.example", "poker-stars.example"],
  connections: [
    { process: "Safari", pid: "411", destination: "17.253.144.10:443", state: "ESTABLISHED" },
    { process: "firefox", pid: "902", destination: "142.250.74.46:443", state: "ESTABLISHED" },
    { process: "Slack Helper (Renderer)", pid: "1207", destination: "[2606:4700::6810:85e5]:443", state: "ESTABLISHED" },
    { process: "curl", pid: "", destination: "93.184.216.34:80", state: "" },
    { process: "ssh", pid: "77", destination: "10.0.0.2:22", state: "ESTABLISHED" },
  ],
  leaks: [
    { process: "firefox", destination: "142.250.74.46:443", matched_domain: "ads.doubleclick.net" },
    { process: "curl", destination: "93.184.216.34:80", matched_domain: "tracker.example.com" },
  ],
  log: [
    "2026-12-13 14:00:01 ramparo started",
    "2026-12-13 14:00:02 loaded pf anchor com.ramparo",
    "2026-12-13 14:00:02 shields active, 12345 domains guarded",
    "2026-12-13 14:01:10 blocked ads.doubleclick.net",
    "2026-12-13 14:02:44 remote list fetch failed: timeout",
    "2026-12-13 14:03:00 template ${alert(1)} `whoami` <b>not bold</b>",
    ...Array.from({ length: 20 }, (_, i) => `2026-12-13 14:04:${String(i).padStart(2, "0")} blocked t${i}.tracker.example`),
    "2026-12-13 14:05:09 status written",
  ],
};

const failures = [];
function check(name, ok, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${name}${ok ? "" : `: ${detail}`}`);
  if (!ok) failures.push(name);
}
const eq = (name, actual, expected) => check(name, actual === expected, `got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);

const style = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);
const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());
const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const calls = (page) => page.evaluate(() => window.__hostCalls.slice());

// The window is see-through: on the desktop the panel sits over whatever is
// behind it. Screenshots put a dark wallpaper-like backdrop there so the
// translucent blocks look as they do on a dark desktop.
const BACKDROP = "html { background: linear-gradient(160deg, #1f2937, #334155 60%, #3f3f46) fixed !important; }";

async function shot(page, name) {
  if (!(await page.$("style[data-backdrop]")))
    await page.addStyleTag({ content: BACKDROP }).then((tag) => tag.evaluate((el) => el.setAttribute("data-backdrop", "")));
  const path = resolve(SHOT_DIR, `${name}.png`);
  await page.waitForTimeout(400); // let hover/status transitions settle
  await page.screenshot({ path });
  console.log(`     screenshot ${path}`);
}

// ---- accessibility audit with axe-core ----

const AXE_SCRIPT = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
// WCAG 2.1 A and AA plus axe's best practices.
const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"];
// axe judges only what is on screen, so the audit makes the page tall enough
// to show the whole lower area.
const AUDIT_VIEWPORT = { width: 320, height: 1600 };
// The window is see-through. With more contrast the panel's surfaces are
// opaque and must pass over any desktop: a light and a dark one are tried.
// The designed colours are judged over a dark desktop, the one they are made for.
const DARK_DESKTOP = "#1f2937";
const LIGHT_DESKTOP = "#ffffff";

// The contrast findings the designed colours bring, per state: dim (#525252)
// and secondary (#737373) text on the dark surfaces stays under 4.5:1. Each
// is "element (foreground)"; any other finding, or one more, fails the check.
const HEADER = "fold-header__label (#737373)"; // Block Manager, Network Activity
const DETAIL = "status-card__detail (#737373)";
const DIM_TABS = ["tab (#525252)", "net-table th (#525252)"];
const DESIGNED_CONTRAST_FINDINGS = {
  offline: [HEADER],
  main: [HEADER, DETAIL],
  "block-manager": [HEADER, DETAIL, "remote-card__caption (#525252)"],
  live: [HEADER, DETAIL, ...DIM_TABS],
  leaks: [HEADER, DETAIL, ...DIM_TABS, "leak-strip__caption (#525252)"],
  logs: [HEADER, DETAIL, "tab (#525252)"],
  // The counts of a filtered section are text, in the secondary colour.
  filter: [HEADER, DETAIL, "remote-card__caption (#525252)", "section__count (#737373)"],
  failed: [HEADER, DETAIL],
};

// "class tag" of the nearest element with a class at or above the node, so
// that findings are named by what they are, not by where they are.
function describeNode(selector) {
  const el = document.querySelector(selector);
  if (!el) return selector;
  if (el.classList.length) return el.classList[0];
  let up = el.parentElement;
  while (up && !up.classList.length) up = up.parentElement;
  return `${up ? up.classList[0] : "?"} ${el.tagName.toLowerCase()}`;
}

async function axeRun(page, backdrop) {
  await page.evaluate((colour) => {
    let tag = document.querySelector("style[data-audit-backdrop]");
    if (!tag) {
      tag = document.createElement("style");
      tag.setAttribute("data-audit-backdrop", "");
      document.head.append(tag);
    }
    tag.textContent = `html { background: ${colour} !important; }`;
  }, backdrop);
  // Transitions are off (reduced motion), so the colours are final once a
  // frame has been drawn.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const { violations, undecided } = await page.evaluate(
    async ({ tags, describe }) => {
      const describeNode = new Function(`return (${describe})`)();
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: tags } });
      // Contrast that axe could not decide for another reason than short text.
      const undecided = result.incomplete
        .filter((v) => v.id === "color-contrast")
        .flatMap((v) => v.nodes)
        .filter((n) => !/non-text|too short/.test(n.any[0]?.message ?? ""))
        .map((n) => `${describeNode(n.target[0])}: ${n.any[0]?.message}`);
      const violations = result.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        nodes: v.nodes.map((n) => {
          const what = describeNode(n.target[0]);
          const fg = n.any[0]?.data?.fgColor;
          return v.id === "color-contrast" && fg ? `${what} (${fg})` : what;
        }),
      }));
      return { violations, undecided };
    },
    { tags: AXE_TAGS, describe: describeNode.toString() },
  );
  if (undecided.length) console.log(`     axe left undecided: ${undecided.join("; ")}`);
  return violations;
}

// axe leaves glyph-only text ("×", "▼", "4 ▼") undecided and does not judge
// the edges of controls, so these are measured here: text 4.5:1 against the
// first opaque surface behind it, an edge 3:1 against the surface around it.
const MEASURED = [
  [".block-form__submit", "text"],
  [".domain-list__block > div > button", "text"],
  [".domain-row__remove", "text"],
  [".section__count", "text"],
  [".fold-header__arrow", "text"],
  [".block-form__field", "edge"],
  [".file-actions__button", "edge"],
];

function measureContrast([selector, kind]) {
  const rgba = (text) => {
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return { r, g, b, a };
  };
  const luminance = ({ r, g, b }) => {
    const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const el = document.querySelector(selector);
  if (!el) return null;
  let surface = kind === "text" ? el : el.parentElement;
  while (surface && rgba(getComputedStyle(surface).backgroundColor).a < 1) surface = surface.parentElement;
  const bg = rgba(getComputedStyle(surface ?? document.documentElement).backgroundColor);
  const style = getComputedStyle(el, kind === "text" && selector.endsWith("button") && !el.textContent ? "::before" : null);
  const fg = rgba(kind === "text" ? style.color : style.borderTopColor);
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
  return Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
}

// Audits the page as it stands, in the three settings, and restores it.
const auditSummary = [];
async function audit(page, state) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE_SCRIPT });
  await page.setViewportSize(AUDIT_VIEWPORT);
  const summary = { state };
  try {
    for (const backdrop of [LIGHT_DESKTOP, DARK_DESKTOP]) {
      await page.emulateMedia({ contrast: "more", reducedMotion: "reduce" });
      const violations = await axeRun(page, backdrop);
      const found = violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n}`));
      summary[`more ${backdrop}`] = found.length;
      check(`axe, more contrast over ${backdrop}, ${state}: no violations`, found.length === 0, found.join("; "));
      for (const item of MEASURED) {
        const ratio = await page.evaluate(measureContrast, item);
        if (ratio === null) continue;
        const [selector, kind] = item;
        const need = kind === "text" ? 4.5 : 3;
        check(`more contrast over ${backdrop}, ${state}: ${selector} ${kind} ${need}:1`, ratio >= need, `${ratio}:1`);
      }
    }
    await page.emulateMedia({ contrast: "no-preference", reducedMotion: "reduce" });
    const violations = await axeRun(page, DARK_DESKTOP);
    const others = violations.filter((v) => v.id !== "color-contrast").flatMap((v) => v.nodes.map((n) => `${v.id}: ${n}`));
    check(`axe, designed colours, ${state}: nothing but contrast`, others.length === 0, others.join("; "));
    const contrast = [...new Set(violations.filter((v) => v.id === "color-contrast").flatMap((v) => v.nodes))].sort();
    const expected = [...DESIGNED_CONTRAST_FINDINGS[state]].sort();
    summary.designed = violations.reduce((n, v) => n + v.nodes.length, 0);
    eq(`axe, designed colours, ${state}: only the known contrast findings`, JSON.stringify(contrast), JSON.stringify(expected));
  } finally {
    await page.emulateMedia({ contrast: "no-preference", reducedMotion: "no-preference" });
    await page.evaluate(() => document.querySelector("style[data-audit-backdrop]")?.remove());
    await page.setViewportSize({ width: 320, height: 520 });
  }
  auditSummary.push(summary);
}

async function scrollLowerAreaToEnd(page) {
  await page.$eval(".lower-area", (el) => el.scrollTo({ top: el.scrollHeight, behavior: "instant" }));
}

const { top, assets } = distFiles();
eq("dist holds only index.html and assets/", top.join(","), "assets,index.html");
check("dist/assets holds one .js and one .css", assets.length === 2 && assets.some((f) => f.endsWith(".js")) && assets.some((f) => f.endsWith(".css")), assets.join(","));

mkdirSync(SHOT_DIR, { recursive: true });
const server = await serveDist();
const browser = await launchBrowser();
const allProblems = [];

try {
  // Offline: the status read fails.
  {
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, status: null, domains: [] });
    await page.waitForFunction(() => window.__hostCalls.includes("get_screen_size") && window.__hostCalls.includes("read_status"));
    eq("offline: status line", await text(page, ".status-card__line"), "Daemon offline");
    eq("offline: no detail line", await page.$(".status-card__detail"), null);
    eq("offline: status line colour", await style(page, ".status-card__line", "color"), "rgb(115, 115, 115)");
    eq("offline: still grey dot", await style(page, ".status-dot", "background-color"), "rgb(82, 82, 82)");
    eq("offline: dot does not pulse", await style(page, ".status-dot", "animation-name"), "none");
    eq("offline: empty domain list draws nothing", await page.$(".domain-list"), null);
    eq("main card is 320 px wide", (await box(page, ".main-card")).width, 320);
    eq("main card computed width", await style(page, ".main-card", "width"), "320px");
    for (const selector of ["html", "body", "#root"])
      eq(`${selector} is transparent`, await style(page, selector, "background-color"), "rgba(0, 0, 0, 0)");
    eq("main card text is not selectable", await style(page, ".main-card", "user-select"), "none");
    check("text uses the system sans-serif stack", (await style(page, "body", "font-family")).startsWith("ui-sans-serif, system-ui"));
    eq("base line height 1.5", await style(page, "body", "line-height"), `${16 * 1.5}px`);
    eq("header is a drag handle", await style(page, ".panel-header", "cursor"), "grab");
    eq("lower area scrolls", await style(page, ".lower-area", "overflow-y"), "auto");
    const card = await box(page, ".main-card");
    const lower = await box(page, ".lower-area");
    eq("lower area fills the rest of the window", Math.round(lower.top + lower.height), 520);
    eq("lower area starts under the card", Math.round(lower.top), Math.round(card.bottom));
    await shot(page, "01-offline");
    await audit(page, "offline");
    allProblems.push(...problems);
    await page.close();
  }

  // Active, with a few domains.
  const { page, problems } = await openPanel(browser.context, server.url, SCENARIO);
  await page.waitForSelector(".status-card--active");
  await page.waitForSelector(".domain-list__block > div");
  await page.waitForTimeout(400); // the card's colours change over 300 ms
  eq("active: status line", await text(page, ".status-card__line"), "Active & Guarded");
  const detail = await text(page, ".status-card__detail");
  check("active: detail with grouped count and time", /^12,345 domains · \d{1,2}:\d{2}:\d{2}( [AP]M)?$/.test(detail), detail);
  eq("active: status line colour", await style(page, ".status-card__line", "color"), "rgb(52, 211, 153)");
  eq("active: status line size", await style(page, ".status-card__line", "font-size"), "20px");
  eq("active: pulsing dot colour", await style(page, ".status-dot", "background-color"), "rgb(16, 185, 129)");
  eq("active: dot pulses", await style(page, ".status-dot", "animation-name"), "pulse");
  eq("active: pulse cycle", await style(page, ".status-dot", "animation-duration"), "2s");
  eq("active: card border is green at 30 %", await style(page, ".status-card", "border-top-color"), "color(srgb 0.0627451 0.72549 0.505882 / 0.3)");
  eq("blocks of domain rows skip work off screen", await style(page, ".domain-list__block", "content-visibility"), "auto");
  check("domain names are monospace", (await style(page, ".domain-list__block > div > span", "font-family")).startsWith("ui-monospace"));
  eq("domain row text colour", await style(page, ".domain-list__block > div > span", "color"), "rgb(163, 163, 163)");
  eq("hostile domain shown as text", await text(page, ".domain-list__block > div:nth-child(4) > span"), HOSTILE_DOMAIN);
  eq("hostile domain creates no element", await page.$$eval("img, script:not([src])", (els) => els.length), 0);
  eq("remove glyph", await page.$eval(".domain-list__block > div > button", (el) => getComputedStyle(el, "::before").content), '"×"');
  eq("remove glyph size", await style(page, ".domain-list__block > div > button", "font-size"), "16px");
  eq("domain row is 32 px high (the block size hint assumes it)", (await box(page, ".domain-list__block > div")).height, 32);
  const secondRow = await box(page, ".domain-list__block > div:nth-child(2)");
  eq("domain rows are 0.25rem apart", secondRow.top - (await box(page, ".domain-list__block > div")).bottom, 4);
  eq("remove button label", await page.$eval(".domain-list__block > div > button", (el) => el.getAttribute("aria-label")), "Remove ads.doubleclick.net");
  await shot(page, "02-active");
  await audit(page, "main");

  // Drag region: a press asks for a drag, a double click for the toggle.
  const header = await box(page, ".panel-header");
  await page.mouse.move(header.x + 120, header.y + header.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.mouse.dblclick(header.x + 120, header.y + header.height / 2);
  const actions = await page.evaluate(() => window.__windowActions.slice());
  check("drag region asks the shell to drag and toggle", actions.includes("start_dragging") && actions.includes("toggle_maximize"), actions.join(","));

  // Block Manager with both sections open.
  await page.click("text=Block Manager");
  await page.waitForFunction(() => document.querySelectorAll(".section__count")[1]?.textContent === "4 ▼");
  await page.click(".section:nth-of-type(1) .section__header");
  await page.click(".section:nth-of-type(2) .section__header");
  await page.mouse.move(0, 0);
  eq("section list is at most 144 px high", await style(page, ".section__content", "max-height"), "144px");
  const link = await page.$eval(".remote-card__link", (a) => ({ href: a.href, target: a.target, rel: a.rel }));
  eq("remote list link", link.href, "https://github.com/StevenBlack/hosts/tree/master/alternates/fakenews-gambling");
  eq("remote list link target", link.target, "_blank");
  eq("remote list link rel", link.rel, "noreferrer noopener");
  eq("link colour", await style(page, ".remote-card__link", "color"), "rgb(14, 165, 233)");
  await page.$eval(".block-manager", (el) => el.scrollIntoView({ block: "start" }));
  await shot(page, "03-block-manager");
  await scrollLowerAreaToEnd(page);
  await shot(page, "04-block-manager-remote");
  await audit(page, "block-manager");
  await page.click("text=Block Manager");

  // Network activity: Live, Leaks, Logs.
  await page.click("text=Network Activity");
  await page.waitForSelector("text=Live (5)");
  await page.mouse.move(0, 0);
  await scrollLowerAreaToEnd(page);
  eq("tab body is 192 px high", (await box(page, ".tab-body")).height, 192);
  eq("tab body scrolls", await style(page, ".tab-body", "overflow-y"), "auto");
  const tabs = await page.$$eval(".tab", (els) => els.map((el) => Math.round(el.getBoundingClientRect().width)));
  check("three tabs of equal width", tabs.length === 3 && tabs.every((w) => Math.abs(w - tabs[0]) <= 1), tabs.join(","));
  eq("selected tab colour", await style(page, ".tab--selected", "color"), "rgb(229, 229, 229)");
  eq("live process colour", await style(page, ".net-table__process", "color"), "rgb(52, 211, 153)");
  eq("table header sticks to the top", await style(page, ".net-table th", "position"), "sticky");
  const panel = await box(page, ".network-panel__body");
  const manager = await box(page, ".block-manager .fold-header");
  eq("network panel is inset by 0.5rem on each side", Math.round(panel.width), Math.round(manager.width) - 16);
  await shot(page, "05-network-live");
  await audit(page, "live");

  await page.click(".tab:nth-child(2)");
  await page.waitForSelector(".network-panel__badge");
  await page.waitForSelector("text=↺ Rescan");
  await page.mouse.move(0, 0);
  eq("leak badge", await text(page, ".network-panel__badge"), "⚠ 2 leaks");
  eq("leak tab label", await text(page, ".tab:nth-child(2)"), "Leaks ⚠ 2");
  eq("leak process colour", await style(page, ".net-table__process--leak", "color"), "rgb(248, 113, 113)");
  eq("matched domain colour", await style(page, ".net-table__destination--matched", "color"), "rgb(250, 204, 21)");
  eq("matched domain hover text", await page.$eval(".net-table__destination--matched", (el) => el.title), "142.250.74.46:443");
  const scans = (await calls(page)).filter((c) => c === "check_leaks").length;
  eq("one scan on entering the Leaks tab", scans, 1);
  await scrollLowerAreaToEnd(page);
  await shot(page, "06-network-leaks");
  await audit(page, "leaks");

  await page.click(".tab:nth-child(3)");
  await page.waitForSelector(".log__line");
  await page.mouse.move(0, 0);
  await page.waitForTimeout(800); // smooth scroll
  const logBody = await page.$eval(".tab-body", (el) => ({ top: el.scrollTop, height: el.clientHeight, full: el.scrollHeight }));
  check("log body scrolled to its end", Math.abs(logBody.top + logBody.height - logBody.full) <= 2, JSON.stringify(logBody));
  eq("unselected leak tab is red", await style(page, ".tab:nth-child(2)", "color"), "rgb(248, 113, 113)");
  eq("block line colour", await style(page, ".log__line--block", "color"), "rgb(248, 113, 113)");
  eq("active line colour", await style(page, ".log__line--active", "color"), "rgb(52, 211, 153)");
  eq("warn line colour", await style(page, ".log__line--warn", "color"), "rgb(250, 204, 21)");
  eq("info line colour", await style(page, ".log__line--info", "color"), "rgb(163, 163, 163)");
  eq("hostile log line shown as text", await page.$$eval(".log__line", (ps) => ps.some((p) => p.textContent === "2026-12-13 14:03:00 template ${alert(1)} `whoami` <b>not bold</b>")), true);
  eq("hostile log line creates no element", await page.$$eval(".log b", (els) => els.length), 0);
  await shot(page, "07-network-logs");
  await audit(page, "logs");
  allProblems.push(...problems);
  await page.close();

  // A hidden window never delivers animation frames: start-up must not wait for one.
  {
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, noFrames: true });
    const started = await page
      .waitForFunction(
        () =>
          ["read_status", "get_screen_size", "list_domains"].every((c) => window.__hostCalls.includes(c)) &&
          document.querySelector(".status-card__line")?.textContent === "Active & Guarded",
        null,
        { timeout: 2000 },
      )
      .then(() => true, () => false);
    check("start-up runs without animation frames", started, (await calls(page)).join(","));
    allProblems.push(...problems);
    await page.close();
  }

  // Keyboard only: the main journeys with Tab, Shift+Tab, Enter, Space and the
  // arrow keys, each stop named as a screen reader names it and ringed.
  {
    const { page, problems } = await openPanel(browser.context, server.url, SCENARIO);
    await page.waitForSelector(".domain-list__block > div");
    const prompts = [];
    page.on("dialog", (dialog) => {
      prompts.push(dialog.message());
      void dialog.accept("/tmp/list.txt");
    });
    const argsOf = (command) =>
      page.evaluate((c) => window.__hostCallArgs.filter((x) => x.command === c).map((x) => x.args), command);
    const countOf = async (command) => (await argsOf(command)).length;
    const waitForCalls = (command, n) =>
      page.waitForFunction(([c, k]) => window.__hostCalls.filter((x) => x === c).length >= k, [command, n]);
    // The focused element as the accessibility tree has it: role, name, state
    // (the snapshot leaves out a false aria-expanded, so it is added here).
    const focusedStop = async () => {
      const focused = page.locator("*:focus");
      const [line] = (await focused.ariaSnapshot()).split("\n");
      const stop = line.match(/^- (\w+ "(?:[^"\\]|\\.)*"(?: \[[^\]]*\])*)/)?.[1] ?? line;
      return (await focused.getAttribute("aria-expanded")) === "false" ? `${stop} [expanded=false]` : stop;
    };
    const ringed = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 2;
      });
    const press = async (key, stop) => {
      await page.keyboard.press(key);
      eq(`keyboard: ${key} → ${stop}`, await focusedStop(), stop);
      check(`keyboard: focus ring on ${stop}`, await ringed());
    };

    await press("Tab", 'textbox "Block a domain"');
    await page.keyboard.type("kbd.example");
    await page.keyboard.press("Enter");
    await waitForCalls("send_ipc", 1);
    eq("keyboard: Enter blocks the typed domain", JSON.stringify(await argsOf("send_ipc")), '[{"cmd":"add","domain":"kbd.example"}]');
    await page.waitForFunction(() => document.activeElement?.matches(".block-form__field:not(:disabled)"));
    eq("keyboard: the field has the focus again after the request", await focusedStop(), 'textbox "Block a domain"');
    const field = await page.$eval(".block-form__field", (el) => ({ attribute: el.getAttribute("autocorrect"), property: el.autocorrect }));
    eq("field autocorrect attribute", field.attribute, "off");
    eq("field autocorrect property", field.property, false);

    await press("Tab", 'button "Block"');
    await press("Tab", 'button "Export"');
    await page.keyboard.press("Enter");
    await page.waitForSelector("text=Exported to /Users/me/Desktop/ramparo-blocklist.txt");
    eq("keyboard: the message is in a status region", await page.$eval(".status-message", (el) => el.parentElement.getAttribute("role")), "status");
    await press("Tab", 'button "Import"');
    await page.keyboard.press(" ");
    await waitForCalls("import_blocklist", 1);
    eq("keyboard: Space on Import asks for the path", prompts.join(), "Path to import file:");
    eq("keyboard: and imports it", JSON.stringify(await argsOf("import_blocklist")), '[{"path":"/tmp/list.txt"}]');
    // The block and the import each re-create the domain list (after 1.5 s and
    // 2 s); wait for both so that the focus is not in a list being replaced.
    await waitForCalls("list_domains", 3);
    await page.waitForSelector(".domain-list__block > div");

    // The list is one stop: Tab comes to its first row, the arrows move
    // along it, the next Tab leaves it.
    await press("Tab", `button "Remove ${DOMAINS[0]}"`);
    for (const domain of DOMAINS.slice(1)) await press("ArrowDown", `button "Remove ${domain}"`);
    await press("ArrowUp", `button "Remove ${DOMAINS[2]}"`);
    await page.keyboard.press("Enter");
    await waitForCalls("remove_domain", 1);
    eq("keyboard: Enter removes that row's domain", JSON.stringify(await argsOf("remove_domain")), JSON.stringify([{ domain: DOMAINS[2] }]));
    await press("ArrowDown", `button "Remove ${DOMAINS[3]}"`);

    await press("Tab", 'button "Block Manager" [expanded=false]');
    await page.keyboard.press("Enter");
    eq("keyboard: Enter opens the Block Manager", await focusedStop(), 'button "Block Manager" [expanded]');
    // Its sections are counted once their lists have come (on a busy machine
    // the headers still say 0 for a moment).
    await page.getByRole("button", { name: "Custom 3" }).waitFor();
    await press("Tab", 'searchbox "Filter blocked domains"');
    await press("Tab", 'button "Custom 3" [expanded=false]');
    await page.keyboard.press(" ");
    eq("keyboard: Space opens a section", await focusedStop(), 'button "Custom 3" [expanded]');
    await press("Tab", `button "Remove ${SCENARIO.custom[0]}"`);
    await page.keyboard.press("Delete");
    await waitForCalls("remove_domain", 2);
    eq("keyboard: Delete removes a custom entry", JSON.stringify((await argsOf("remove_domain"))[1]), JSON.stringify({ domain: SCENARIO.custom[0] }));
    await press("ArrowDown", `button "Remove ${SCENARIO.custom[1]}"`);
    await press("ArrowDown", `button "Remove ${SCENARIO.custom[2]}"`);
    await press("Tab", 'button "Imported 4" [expanded=false]');
    await press("Tab", 'link "View on GitHub ↗"');

    await press("Tab", 'button "Network Activity" [expanded=false]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("text=Live (5)");
    await press("Tab", 'tab "Live (5)" [selected]');
    await press("ArrowRight", 'tab "Leaks"');
    eq("keyboard: arrows move the focus without starting a scan", await countOf("check_leaks"), 0);
    await page.keyboard.press("Enter");
    await waitForCalls("check_leaks", 1);
    await page.waitForSelector("text=↺ Rescan");
    eq("keyboard: Enter selects the tab", await focusedStop(), 'tab "Leaks ⚠ 2" [selected]');
    await press("ArrowRight", 'tab "Logs"');
    await press("ArrowRight", 'tab "Live (5)"');
    await press("ArrowLeft", 'tab "Logs"');
    await press("Home", 'tab "Live (5)"');
    await press("End", 'tab "Logs"');
    await press("ArrowLeft", 'tab "Leaks ⚠ 2" [selected]');
    await press("Tab", 'tabpanel "Leaks ⚠ 2"');
    await press("Tab", 'button "Rescan"');
    await shot(page, "08-keyboard-focus");
    await page.keyboard.press("Enter");
    await waitForCalls("check_leaks", 2);
    // The scan disables Rescan while it runs; the focus comes back to it.
    await page.waitForSelector("text=↺ Rescan");
    await page.waitForFunction(() => document.activeElement?.matches(".leak-strip__rescan:not(:disabled)"));
    eq("keyboard: Rescan has the focus again after the scan", await focusedStop(), 'button "Rescan"');
    // What Escape could harm: the open parts, the selected tab, the focus and
    // any command besides the polls.
    const panelState = () =>
      page.evaluate(() => ({
        open: [...document.querySelectorAll("[aria-expanded]")].map((el) => el.getAttribute("aria-expanded")),
        tab: document.querySelector('[role="tab"][aria-selected="true"]')?.id,
        focus: document.activeElement?.className,
        commands: window.__hostCalls.filter((c) => c !== "get_log" && c !== "get_active_connections").length,
      }));
    const before = await panelState();
    await page.keyboard.press("Escape");
    await page.waitForTimeout(100);
    eq("keyboard: Escape changes nothing", JSON.stringify(await panelState()), JSON.stringify(before));
    await page.waitForSelector("text=↺ Rescan");
    const header = (await page.locator(".network-panel > .fold-header").ariaSnapshot()).split("\n")[0];
    check("the leak badge is part of the header's name", /^- button "Network Activity ?, ⚠ 2 leaks" \[expanded\]/.test(header), header);
    await press("Shift+Tab", 'tabpanel "Leaks ⚠ 2"');
    await press("Shift+Tab", 'tab "Leaks ⚠ 2" [selected]');
    await press("ArrowRight", 'tab "Logs"');
    await page.keyboard.press(" ");
    await page.waitForSelector(".log__line");
    eq("keyboard: Space selects the tab", await focusedStop(), 'tab "Logs" [selected]');
    allProblems.push(...problems);
    await page.close();
  }

  // A failed block, import and export, each said in one line in the error
  // colour, with the host's error text; the block's console line stays.
  {
    const failing = {
      send_ipc: "invalid domain: a..example is not a valid DNS name",
      import_blocklist: "No such file or directory (os error 2)",
      export_blocklist: "No such file or directory (os error 2)",
    };
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, fail: failing });
    page.on("dialog", (dialog) => void dialog.accept("/no/such/list.txt"));
    await page.waitForSelector(".domain-list__block > div");
    const said = async (name, act, expected) => {
      await act();
      await page.waitForFunction((t) => document.querySelector(".status-message")?.textContent === t, expected, { timeout: 3000 }).catch(() => {});
      const line = await page.$eval(".status-message", (el) => ({
        text: el.textContent,
        colour: getComputedStyle(el).color,
        height: el.getBoundingClientRect().height,
        lineHeight: parseFloat(getComputedStyle(el).lineHeight),
      })).catch(() => null);
      eq(`failed ${name}: said`, line?.text, expected);
      eq(`failed ${name}: in the error colour`, line?.colour, "rgb(248, 113, 113)");
      check(`failed ${name}: on one line`, line && line.height <= line.lineHeight + 0.5, JSON.stringify(line));
      await shot(page, `12-failed-${name}`);
      await page.waitForFunction(() => !document.querySelector(".status-message"), null, { timeout: 8000 });
    };
    await said("block", async () => {
      await page.click(".block-form__field");
      await page.keyboard.type("a..example");
      await page.keyboard.press("Enter");
    }, `Block failed: ${failing.send_ipc}`);
    eq("failed block: the draft stays", await page.$eval(".block-form__field", (el) => el.value), "a..example");
    check("failed block: the console line stays", problems.some((p) => p === `console error: IPC failed: ${failing.send_ipc}`), problems.join("; "));
    await said("import", () => page.click("text=↓ Import"), `Import failed: ${failing.import_blocklist}`);
    await said("export", () => page.click("text=↑ Export"), `Export failed: ${failing.export_blocklist}`);
    await page.click("text=↑ Export");
    await page.waitForSelector(".status-message");
    await audit(page, "failed");
    allProblems.push(...problems.filter((p) => !p.startsWith("console error: IPC failed:")));
    await page.close();
  }

  // Lists of any length: the Block Manager and Network Activity stay within
  // a few actions from the top (in view at once, below a long list's own
  // box; End brings the end of the lower area), and Tab reaches them past
  // the list's one stop.
  for (const count of [300, 100_000, 1_000_000]) {
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, generatedDomains: count, files: true });
    await page.waitForSelector(".domain-list__block > div", { timeout: 60_000 });
    // Tab from the top: the field, Block, Export, Import, the list (one
    // stop), the Block Manager, Network Activity.
    for (let i = 0; i < 7; i++) await page.keyboard.press("Tab");
    eq(`${count} entries: seven Tabs reach Network Activity`, await page.evaluate(() => document.activeElement?.textContent), "Network Activity▼");
    // In the list, End and Home go to its last and first rows, drawn and in view.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    const last = `Remove host-${count - 1}.tracker-${(count - 1) % 977}.example.com`;
    await page.keyboard.press("End");
    eq(`${count} entries: End in the list goes to its last row`, await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), last);
    check(`${count} entries: the last row is in view`, await page.evaluate(() => {
      const r = document.activeElement.getBoundingClientRect(), box = document.querySelector(".domain-list-box").getBoundingClientRect();
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
    }));
    if (count === 1_000_000) await shot(page, "13-long-list-1m-end");
    await page.keyboard.press("Home");
    eq(`${count} entries: Home in the list goes to its first row`, await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Remove host-0.tracker-0.example.com");
    await page.evaluate(() => document.activeElement?.blur());
    const inView = (selector) =>
      page.$eval(selector, (el) => {
        const r = el.getBoundingClientRect(), area = document.querySelector(".lower-area").getBoundingClientRect();
        return r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5;
      });
    check(`${count} entries: the list scrolls in its own box`, await page.$eval(".domain-list-box", (el) => el.classList.contains("domain-list-box--long")));
    check(`${count} entries: Block Manager's header in view at once`, await inView(".block-manager > .fold-header"));
    check(`${count} entries: Network Activity's header in view at once`, await inView(".network-panel > .fold-header"));
    if (count === 300) await shot(page, "13-long-list-300");
    // With the Block Manager open, its body pushes Network Activity down:
    // End brings it back.
    await page.click("text=Block Manager");
    await page.mouse.move(0, 0);
    await page.keyboard.press("End");
    await page.waitForTimeout(100);
    check(`${count} entries: End brings Network Activity's header into view`, await inView(".network-panel > .fold-header"));
    await page.keyboard.press("Home");
    await page.waitForTimeout(100);
    eq(`${count} entries: Home brings the lower area back to its top`, await page.$eval(".lower-area", (el) => el.scrollTop), 0);
    await page.keyboard.press("PageDown");
    await page.waitForTimeout(100);
    check(`${count} entries: Page Down scrolls the lower area`, (await page.$eval(".lower-area", (el) => el.scrollTop)) > 0);
    await page.click("text=Block Manager");
    allProblems.push(...problems);
    await page.close();
  }

  // The view stays where the user was after a removal and after an import,
  // and the Block Manager's lists follow an import made while it is open.
  {
    const imports = ["new-1.example", "new-2.example", "new-3.example"];
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, generatedDomains: 300, imported: [], files: true, importAdds: imports });
    page.on("dialog", (dialog) => void dialog.accept("/tmp/more.txt"));
    await page.waitForSelector(".domain-list__block > div");
    // The box that scrolls the list (the lower area, for a list that has none of its own).
    const scroller = () => {
      for (let e = document.querySelector(".domain-list")?.parentElement; e; e = e.parentElement)
        if (getComputedStyle(e).overflowY === "auto") return e;
      return null;
    };
    await page.evaluate((find) => new Function(`return (${find})`)()().scrollTo({ top: 150 * 36, behavior: "instant" }), scroller.toString());
    await page.waitForTimeout(100);
    const place = () =>
      page.evaluate((find) => {
        const box = new Function(`return (${find})`)()();
        if (!box) return null;
        const top = box.getBoundingClientRect().top;
        const first = [...box.querySelectorAll(".domain-list__block > div")].find((row) => row.getBoundingClientRect().bottom > top + 1);
        return { first: first?.firstElementChild.textContent, at: Math.round(first?.getBoundingClientRect().top - top) };
      }, scroller.toString());
    const before = await place();
    eq("view: scrolled to row 150", before?.first, "host-150.tracker-150.example.com");
    await page.click("text=Block Manager");
    await page.click(".section:nth-of-type(1) .section__header");
    await page.fill(".filter-field", "host-7.");
    await page.waitForFunction(() => document.querySelectorAll(".section__content .domain-row").length === 1);
    await page.click(".section__content .domain-row__remove");
    await page.waitForFunction(() => document.querySelector(".section__count")?.textContent.startsWith("0 of 299"));
    const calls = await page.evaluate(() => window.__hostCallArgs.filter((c) => c.command === "remove_domain").map((c) => c.args.domain));
    eq("view: the filtered entry removed", JSON.stringify(calls), '["host-7.tracker-7.example.com"]');
    await page.waitForTimeout(300);
    const afterRemoval = await place();
    eq("view: after a removal in the Block Manager the list stays where it was", JSON.stringify(afterRemoval), JSON.stringify(before));
    await page.fill(".filter-field", "");
    const imported = () => page.$eval(".section:nth-of-type(2) .section__count", (el) => el.textContent.split(" ")[0]);
    eq("Block Manager: imported count before the import", await imported(), "0");
    await page.click("text=↓ Import");
    await page.waitForSelector("text=Imported 3 new domains");
    await page.waitForFunction(() => !document.querySelector(".status-message"), null, { timeout: 5000 });
    await page.waitForTimeout(300);
    eq("Block Manager: its lists follow an import made while it is open", await imported(), "3");
    eq("view: after an import the list stays where it was", JSON.stringify(await place()), JSON.stringify(before));
    await shot(page, "14-after-import-in-place");
    allProblems.push(...problems);
    await page.close();
  }

  // The filter: both sections narrowed, their counts saying what matches.
  {
    const { page, problems } = await openPanel(browser.context, server.url, SCENARIO);
    await page.waitForSelector(".domain-list__block > div");
    await page.click("text=Block Manager");
    await page.getByRole("button", { name: "Custom 3" }).waitFor();
    await page.click(".filter-field");
    await page.keyboard.type("EXAMPLE");
    await page.waitForFunction(() => document.querySelector(".section__count")?.textContent === "1 of 3 ▲");
    eq("filter: imported count", await page.$eval(".section:nth-of-type(2) .section__count", (el) => el.textContent), "4 of 4 ▲");
    eq(
      "filter: the custom match",
      JSON.stringify(await page.$$eval(".section:nth-of-type(1) .domain-row__name", (els) => els.map((el) => el.textContent))),
      '["tracker.example.com"]',
    );
    check("filter: monospace names draw no ligatures", (await style(page, ".domain-row__name", "font-variant-ligatures")) === "none");
    await page.mouse.move(0, 0);
    await page.$eval(".block-manager", (el) => el.scrollIntoView({ block: "start" }));
    await shot(page, "15-filter");
    await audit(page, "filter");
    for (const selector of [".domain-list__block > div > span", ".net-table", ".log"]) {
      if (await page.$(selector)) eq(`no ligatures: ${selector}`, await style(page, selector, "font-variant-ligatures"), "none");
    }
    allProblems.push(...problems);
    await page.close();
  }

  // Find and remove one entry of a 100,000-entry list with the keyboard
  // alone: the keys it takes, from the panel's first focus.
  {
    const { page, problems } = await openPanel(browser.context, server.url, { ...SCENARIO, generatedDomains: 100_000, files: true });
    await page.waitForSelector(".domain-list__block > div");
    const target = "host-4242.tracker-334.example.com";
    let keys = 0;
    const press = async (key) => {
      keys++;
      await page.keyboard.press(key);
    };
    for (let i = 0; i < 6; i++) await press("Tab"); // to the Block Manager
    await press("Enter");
    await press("Tab"); // the filter
    for (const c of "host-4242.") await press(c);
    await page.waitForFunction(() => document.querySelector(".section__count")?.textContent === "1 of 100000 ▲", null, { timeout: 10_000 });
    await press("Tab"); // Custom, opened by the typing
    await press("Tab"); // its one match
    eq("keyboard find: the match has the focus", await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), `Remove ${target}`);
    await press("Delete");
    await page.waitForFunction(() => document.querySelector(".section__count")?.textContent === "0 of 99999 ▲", null, { timeout: 10_000 });
    const removed = await page.evaluate(() => window.__hostCallArgs.filter((c) => c.command === "remove_domain").map((c) => c.args.domain));
    eq("keyboard find: removed that entry", JSON.stringify(removed), JSON.stringify([target]));
    console.log(`     keyboard find and remove in a 100,000-entry list: ${keys} keys`);
    check("keyboard find: under 25 keys", keys < 25, String(keys));
    allProblems.push(...problems);
    await page.close();
  }

  // More contrast and less motion, as the desktop may ask.
  {
    const { page, problems } = await openPanel(browser.context, server.url, SCENARIO);
    await page.emulateMedia({ contrast: "more", reducedMotion: "reduce" });
    await page.waitForSelector(".status-card--active");
    eq("less motion: the dot stays still", await style(page, ".status-dot", "animation-name"), "none");
    eq("less motion: no colour fades on buttons", await style(page, ".file-actions__button", "transition-duration"), "0s");
    eq("less motion: no colour fade on the status card", await style(page, ".status-card", "transition-duration"), "0s");
    eq("more contrast: detail line", await style(page, ".status-card__detail", "color"), "rgb(189, 189, 189)");
    eq("more contrast: opaque rows", await style(page, ".domain-list__block > div", "background-color"), "rgb(23, 23, 23)");
    await shot(page, "09-contrast-more");
    await page.click("text=Block Manager");
    await page.click(".section:nth-of-type(1) .section__header");
    await page.mouse.move(0, 0);
    await page.$eval(".block-manager", (el) => el.scrollIntoView({ block: "start" }));
    await shot(page, "10-contrast-more-block-manager");
    await page.click("text=Block Manager");
    await page.click("text=Network Activity");
    await page.click(".tab:nth-child(2)");
    await page.waitForSelector("text=↺ Rescan");
    await page.mouse.move(0, 0);
    await scrollLowerAreaToEnd(page);
    eq("more contrast: unselected tab", await style(page, ".tab:nth-child(3)", "color"), "rgb(163, 163, 163)");
    eq("more contrast: the selected tab is underlined", await style(page, ".tab--selected", "box-shadow"), "rgb(245, 245, 245) 0px -2px 0px 0px inset");
    await shot(page, "11-contrast-more-leaks");
    allProblems.push(...problems);
    await page.close();
  }

  check("no page or console errors", allProblems.length === 0, allProblems.join("; "));
} finally {
  await browser.close();
  await server.close();
}

console.log("axe violations per state (nodes):");
for (const row of auditSummary) console.log(`     ${JSON.stringify(row)}`);

if (failures.length) {
  console.error(`${failures.length} check(s) failed`);
  process.exit(1);
}
console.log("all browser checks passed");
