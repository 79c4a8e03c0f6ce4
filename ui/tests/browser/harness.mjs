// Shared by the browser check and the benchmark: serves the built page from
// dist/, starts Debian's Chromium through playwright-core, and installs a fake
// host that speaks the page's bridge protocol.
import { createServer } from "node:http";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const UI_DIR = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const DIST_DIR = join(UI_DIR, "dist");

const CONTENT_TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// The host embeds exactly these three files; anything else is a build fault.
export function distFiles() {
  const top = readdirSync(DIST_DIR).sort();
  const assets = readdirSync(join(DIST_DIR, "assets")).sort();
  return { top, assets };
}

export async function serveDist() {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const path = url.pathname === "/" ? "/index.html" : decodeURIComponent(url.pathname);
    const file = normalize(join(DIST_DIR, path));
    const type = CONTENT_TYPES[extname(file)];
    if (!file.startsWith(DIST_DIR + sep) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { "content-type": type, "cache-control": "no-store" }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((done) => server.close(done)) };
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), "ramparo-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 320, height: 520 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs inside the page before its script. Mimics the host: the command
// handler answers asynchronously with a copy of a JSON value or rejects with
// an Error holding the error text; the window handler grants only a drag and
// the maximise toggle. `scenario` is plain JSON. With `scenario.files` the
// lists are files the host changes: a removal takes the entry out of the
// blocklist, an import adds `scenario.importAdds` to both. `scenario.fail`
// names commands that fail, with their error texts.
export function fakeHostScript(scenario) {
  const calls = (window.__hostCalls = []);
  const callArgs = (window.__hostCallArgs = []);
  const windowActions = (window.__windowActions = []);
  window.__bench = {};

  if (scenario.noFrames) {
    // A hidden window: animation frames never come.
    window.requestAnimationFrame = () => 0;
  }

  const domains = (n) => {
    const list = new Array(n);
    for (let i = 0; i < n; i++) list[i] = `host-${i}.tracker-${i % 977}.example.com`;
    return list;
  };

  // The lists as files the host reads and changes (scenario.files).
  const files = {
    blocklist: scenario.generatedDomains ? domains(scenario.generatedDomains) : [...(scenario.domains ?? [])],
    imported: scenario.generatedImported ? domains(scenario.generatedImported) : [...(scenario.imported ?? [])],
  };
  const custom = () => {
    const imported = new Set(files.imported);
    return [...new Set(files.blocklist.filter((d) => !imported.has(d)))].sort();
  };

  const answers = {
    read_status: () => {
      if (!scenario.status) throw "No such file or directory (os error 2)";
      return scenario.status;
    },
    get_screen_size: () => ({ width: 1440.0, height: 900.0 }),
    list_domains: () => (scenario.files ? files.blocklist : scenario.generatedDomains ? domains(scenario.generatedDomains) : scenario.domains ?? []),
    list_custom: () => (scenario.files ? custom() : scenario.custom ?? []),
    list_imported: () => (scenario.files ? files.imported : scenario.generatedImported ? domains(scenario.generatedImported) : scenario.imported ?? []),
    get_log: () => scenario.log ?? [],
    get_active_connections: () => scenario.connections ?? [],
    check_leaks: () => scenario.leaks ?? [],
    export_blocklist: () => "/Users/me/Desktop/ramparo-blocklist.txt",
    import_blocklist: () => {
      if (!scenario.files) return 0;
      const added = (scenario.importAdds ?? []).filter((d) => !files.blocklist.includes(d));
      files.blocklist.push(...added);
      files.imported.push(...(scenario.importAdds ?? []));
      return added.length;
    },
    send_ipc: () => null,
    remove_domain: ({ domain }) => {
      if (scenario.files) files.blocklist = files.blocklist.filter((d) => d !== domain);
      return null;
    },
  };
  for (const [command, error] of Object.entries(scenario.fail ?? {})) {
    answers[command] = () => {
      throw error;
    };
  }

  const ramparo = {
    postMessage({ command, args }) {
      calls.push(command);
      callArgs.push({ command, args });
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          const answer = answers[command];
          if (!answer) return reject(new Error(`Command ${command} not found`));
          let value;
          try {
            value = answer(args);
          } catch (text) {
            return reject(new Error(String(text)));
          }
          // The host answers the value's JSON text. Big answers go out once
          // the rest of the page has painted, so that the benchmark times the
          // list alone (the page's parse included) from here.
          if (command === "list_domains" && scenario.generatedDomains && !scenario.files) {
            const text = JSON.stringify(value);
            const answer = () => {
              window.__bench.answeredAt = performance.now();
              window.__bench.count = value.length;
              resolve(text);
              // The page renders in this task's microtasks; the frame after
              // it paints, and the task queued from that frame runs after.
              requestAnimationFrame(() => setTimeout(() => (window.__bench.paintedAt = performance.now()), 0));
            };
            const settled = () => requestAnimationFrame(() => setTimeout(answer, 50));
            return document.fonts.ready.then(settled);
          }
          resolve(JSON.stringify(value === undefined ? null : value));
        }, 1);
      });
    },
  };
  const ramparoWindow = {
    postMessage({ action }) {
      windowActions.push(action);
      if (action === "start_dragging" || action === "toggle_maximize") return Promise.resolve(null);
      return Promise.reject(new Error(`window.${action} not allowed by the panel permission set`));
    },
  };
  window.webkit = { messageHandlers: { ramparo, ramparo_window: ramparoWindow } };
}

export async function openPanel(context, url, scenario) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  // The engine's own favicon request is not the page's doing.
  page.on("response", (response) => {
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico"))
      problems.push(`HTTP ${response.status()} for ${response.url()}`);
  });
  page.on("console", (msg) => {
    if (msg.type() === "error" && !msg.text().startsWith("Failed to load resource"))
      problems.push(`console error: ${msg.text()}`);
  });
  await page.addInitScript(fakeHostScript, scenario);
  await page.goto(url);
  return { page, problems };
}
