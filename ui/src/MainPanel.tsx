import "./scheduling";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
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

const ignore = () => {};

// Pressing the header drags the frameless window; a double click is the
// shell's maximise toggle. Both are granted to the panel; errors are moot.
function dragWindow(event: MouseEvent) {
  if (event.button === 0) currentWindow().startDragging().catch(ignore);
}
function toggleMaximize() {
  currentWindow().toggleMaximize().catch(ignore);
}

export function MainPanel() {
  const [status, setStatus] = useState<Status | null>(null);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [statusMessage, setStatusMessage] = useState("");
  const dot = useRef<HTMLSpanElement>(null);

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
  const exportList = () => {
    invoke<string>("export_blocklist").then((path) => {
      setStatusMessage(`Exported to ${path}`);
      setTimeout(() => setStatusMessage(""), EXPORT_MESSAGE_MS);
    }, ignore);
  };

  const importList = () => {
    const path = window.prompt("Path to import file:", "");
    if (!path) return;
    invoke<number>("import_blocklist", { path }).then((added) => {
      setStatusMessage(`Imported ${added} new domains`);
      setTimeout(() => {
        setStatusMessage("");
        reloadDomainList();
        refreshStatus();
      }, IMPORT_MESSAGE_MS);
    }, ignore);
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
        <BlockForm onBlocked={onBlocked} />
        <div class="file-actions">
          <button type="button" class="file-actions__button" aria-label="Export" onClick={exportList}>
            ↑ Export
          </button>
          <button type="button" class="file-actions__button" aria-label="Import" onClick={importList}>
            ↓ Import
          </button>
        </div>
        {/* The live region stays in place so that each new message is announced. */}
        <div role="status">{statusMessage && <p class="status-message">{statusMessage}</p>}</div>
      </div>
      <div class="lower-area">
        <DomainList key={refreshCounter} />
        <BlockManager onChanged={onBlockManagerChanged} />
        <NetworkActivityPanel />
      </div>
    </main>
  );
}
