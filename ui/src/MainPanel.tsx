import "./scheduling";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke } from "./bridge";
import { useHostPulse } from "./hostPulse";
import { currentWindow } from "./shell";
import { BlockForm } from "./BlockForm";
import { BlockManager } from "./BlockManager";
import { DomainList } from "./DomainList";
import { NetworkActivityPanel } from "./NetworkActivityPanel";
import { isActive, StatusCard } from "./StatusCard";
import { sizeWindowToScreen } from "./windowSize";
import type { Status } from "./types";

export const STATUS_POLL_MS = 30_000;
export const AFTER_BLOCK_REFRESH_MS = 1_500;
export const EXPORT_MESSAGE_MS = 3_000;
export const IMPORT_MESSAGE_MS = 2_000;
// A failed block, import or export is said for this long.
export const ERROR_MESSAGE_MS = 5_000;

// The message line: a text, said as an error or as news.
interface Message {
  text: string;
  error: boolean;
}

const ignore = () => {};

// Pressing the header drags the frameless window; a double click is the
// shell's maximise toggle. Both are granted to the panel; errors are moot.
function dragWindow(event: MouseEvent) {
  if (event.button === 0) currentWindow().startDragging().catch(ignore);
}
function toggleMaximize() {
  currentWindow().toggleMaximize().catch(ignore);
}

// The keys that scroll a page scroll the lower area, where the lists and the
// folds are, wherever the focus is but in a field, a tab strip or a box that
// scrolls them itself (a list moves its focus with them; a tab's body).
const SCROLL_KEYS = new Set(["PageDown", "PageUp", "Home", "End", "ArrowDown", "ArrowUp"]);
const OWN_KEYS = "input, textarea, [contenteditable], [role=tablist], [role=tabpanel]";

function scrollLowerArea(event: KeyboardEvent, area: HTMLElement | null) {
  if (!area || event.defaultPrevented || !SCROLL_KEYS.has(event.key)) return;
  if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(OWN_KEYS)) return;
  // Arrows only when nothing has the focus: on a button they belong to it.
  const arrow = event.key === "ArrowDown" || event.key === "ArrowUp";
  if (arrow && target && target !== document.body && target !== document.documentElement) return;
  const page = Math.max(area.clientHeight - 40, 40);
  const by: Record<string, number> = {
    PageDown: page,
    PageUp: -page,
    ArrowDown: 40,
    ArrowUp: -40,
    Home: -area.scrollHeight,
    End: area.scrollHeight,
  };
  event.preventDefault();
  area.scrollBy({ top: by[event.key] });
}

export function MainPanel() {
  const [status, setStatus] = useState<Status | null>(null);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [statusMessage, setStatusMessage] = useState<Message | null>(null);
  const dot = useRef<HTMLSpanElement>(null);
  const lowerArea = useRef<HTMLDivElement>(null);

  // Reads are neither queued nor cancelled: the last answer to arrive wins.
  const refreshStatus = useCallback(() => {
    invoke<Status>("read_status").then(setStatus, () => setStatus(null));
  }, []);
  const reloadDomainList = useCallback(() => setRefreshCounter((n) => n + 1), []);

  // With the first render itself, not on the next task: the status is the
  // first thing the panel shows, and its read the page's first call.
  useLayoutEffect(() => {
    refreshStatus();
    const poll = setInterval(refreshStatus, STATUS_POLL_MS);
    void sizeWindowToScreen();
    return () => clearInterval(poll);
  }, [refreshStatus]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => scrollLowerArea(event, lowerArea.current);
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  // The daemon extends the blocklist after it acknowledges; give it a moment.
  const onBlocked = () => {
    setTimeout(() => {
      refreshStatus();
      reloadDomainList();
    }, AFTER_BLOCK_REFRESH_MS);
  };

  const onBlockManagerChanged = useCallback(() => {
    refreshStatus();
    reloadDomainList();
  }, [refreshStatus, reloadDomainList]);

  // Each message arms its own timer and none is cancelled: an earlier timer
  // clears a later message too.
  const say = (text: string, error: boolean, ms: number, then = ignore) => {
    setStatusMessage({ text, error });
    setTimeout(() => {
      setStatusMessage(null);
      then();
    }, ms);
  };
  // A failure is said with the host's error text; nothing else changes.
  const sayFailed = (action: string) => (error: unknown) => say(`${action} failed: ${errorText(error)}`, true, ERROR_MESSAGE_MS);

  const exportList = () => {
    invoke<string>("export_blocklist").then((path) => say(`Exported to ${path}`, false, EXPORT_MESSAGE_MS), sayFailed("Export"));
  };

  const importList = () => {
    const path = window.prompt("Path to import file:", "");
    if (!path) return;
    invoke<number>("import_blocklist", { path }).then((added) => {
      say(`Imported ${added} new domains`, false, IMPORT_MESSAGE_MS, () => {
        reloadDomainList();
        refreshStatus();
      });
    }, sayFailed("Import"));
  };

  const active = isActive(status);
  const hostedPulse = useHostPulse(dot, active);
  return (
    <main class="panel">
      <div class="main-card">
        <header class="panel-header" onMouseDown={dragWindow} onDblClick={toggleMaximize}>
          <span
            ref={dot}
            class={`status-dot${active ? " status-dot--active" : ""}${hostedPulse ? " status-dot--hosted" : ""}`}
            aria-hidden="true"
          />
          <h1 class="panel-header__title">Ramparo</h1>
        </header>
        <StatusCard status={status} />
        <BlockForm onBlocked={onBlocked} onFailed={sayFailed("Block")} />
        <div class="file-actions">
          <button type="button" class="file-actions__button" aria-label="Export" onClick={exportList}>
            ↑ Export
          </button>
          <button type="button" class="file-actions__button" aria-label="Import" onClick={importList}>
            ↓ Import
          </button>
        </div>
        {/* The live region stays in place so that each new message is announced. */}
        <div role="status">
          {statusMessage && (
            <p class={statusMessage.error ? "status-message status-message--error" : "status-message"} title={statusMessage.text}>
              {statusMessage.text}
            </p>
          )}
        </div>
      </div>
      <div class="lower-area" ref={lowerArea}>
        <DomainList refreshCounter={refreshCounter} onRemoved={reloadDomainList} />
        <BlockManager onChanged={onBlockManagerChanged} refreshCounter={refreshCounter} />
        <NetworkActivityPanel />
      </div>
    </main>
  );
}
