import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { classifyLogLine } from "./classifyLogLine";
import { FoldPanel } from "./Fold";
import { useFocusBack } from "./focusBack";
import type { ConnectionRecord, LeakRecord } from "./types";

export type Tab = "connections" | "leaks" | "logs";

export const LOG_POLL_MS = 5_000;
export const CONNECTION_POLL_MS = 4_000;
export const LOG_LINES = 40;

const ignore = () => {};

export function leakBadge(count: number): string {
  return `⚠ ${count} leak${count > 1 ? "s" : ""}`;
}

const TABS: readonly Tab[] = ["connections", "leaks", "logs"];

function tabClass(tab: Tab, selected: Tab, leaking: boolean): string {
  if (tab === selected) return "tab tab--selected";
  return tab === "leaks" && leaking ? "tab tab--alert" : "tab";
}

function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// The arrow keys move the focus along the tab strip (wrapping), Home and End
// to its ends. A tab is selected only by Enter, Space or a click: selecting
// Leaks starts a scan that can hold up the host for seconds, too costly to
// run for every tab the focus passes over.
function moveFocusInTabs(event: KeyboardEvent) {
  const tabs = [...(event.currentTarget as HTMLElement).querySelectorAll<HTMLElement>('[role="tab"]')];
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const next =
    event.key === "ArrowRight" ? (at + 1) % tabs.length
    : event.key === "ArrowLeft" ? (at + tabs.length - 1) % tabs.length
    : event.key === "Home" ? 0
    : event.key === "End" ? tabs.length - 1
    : -1;
  if (next < 0) return;
  event.preventDefault();
  tabs[next].focus();
}

// Live connections, leaks among them and the daemon's log tail. Nothing is
// polled while collapsed; the costly leak scan runs only when the Leaks tab
// comes into view and on Rescan. All lists survive collapsing.
export function NetworkActivityPanel() {
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<Tab>("connections");
  const [logLines, setLogLines] = useState<string[]>([]);
  const [connections, setConnections] = useState<ConnectionRecord[]>([]);
  const [leaks, setLeaks] = useState<LeakRecord[]>([]);
  const [scanning, setScanning] = useState(false);
  const ids = useId();
  const bodyId = `${ids}-body`;
  const panelId = `${ids}-panel`;
  const tabId = (t: Tab) => `${ids}-tab-${t}`;

  useEffect(() => {
    if (!open) return;
    const pollLog = () => invoke<string[]>("get_log", { lines: LOG_LINES }).then(setLogLines, ignore);
    const pollConnections = () =>
      invoke<ConnectionRecord[]>("get_active_connections").then(setConnections, ignore);
    pollLog();
    pollConnections();
    const logTimer = setInterval(pollLog, LOG_POLL_MS);
    const connectionTimer = setInterval(pollConnections, CONNECTION_POLL_MS);
    return () => {
      clearInterval(logTimer);
      clearInterval(connectionTimer);
    };
  }, [open]);

  const scan = () => {
    setScanning(true);
    invoke<LeakRecord[]>("check_leaks")
      .then(setLeaks, () => setLeaks([]))
      .finally(() => setScanning(false));
  };

  useEffect(() => {
    if (open && tab === "leaks") scan();
  }, [open, tab]);

  const leaking = leaks.length > 0;

  return (
    <FoldPanel
      class="network-panel"
      bodyId={bodyId}
      label={
        <>
          Network Activity
          {leaking && (
            <>
              {/* Keeps the badge a separate phrase in the button's spoken name. */}
              <span class="visually-hidden">, </span>
              <span class="network-panel__badge">{leakBadge(leaks.length)}</span>
            </>
          )}
        </>
      }
      open={open}
      onToggle={() => setOpen((o) => !o)}
    >
      <div class="tabs" role="tablist" aria-label="Network Activity" onKeyDown={moveFocusInTabs}>
        {TABS.map((t) => (
          <button
            type="button"
            role="tab"
            id={tabId(t)}
            class={tabClass(t, tab, leaking)}
            aria-selected={t === tab}
            aria-controls={panelId}
            tabIndex={t === tab ? 0 : -1}
            onClick={() => setTab(t)}
          >
            {tabLabel(t, connections.length, leaks.length)}
          </button>
        ))}
      </div>
      {/* One panel shows the selected tab; it takes the focus so that a
          keyboard can scroll it. */}
      <div class="tab-body" role="tabpanel" id={panelId} aria-labelledby={tabId(tab)} tabIndex={0}>
        {tab === "connections" && <LiveTable connections={connections} />}
        {tab === "leaks" && <LeaksView leaks={leaks} scanning={scanning} onRescan={scan} />}
        {tab === "logs" && <LogView lines={logLines} />}
      </div>
    </FoldPanel>
  );
}

function tabLabel(tab: Tab, connections: number, leaks: number): string {
  if (tab === "connections") return `Live (${connections})`;
  if (tab === "leaks") return leaks > 0 ? `Leaks ⚠ ${leaks}` : "Leaks";
  return "Logs";
}

// A table of connections: the process, then what it connects to.
function NetTable({ second, children }: { second: string; children: ComponentChildren }) {
  return (
    <table class="net-table">
      <thead>
        <tr>
          <th scope="col">Process</th>
          <th scope="col">{second}</th>
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

function LiveTable({ connections }: { connections: ConnectionRecord[] }) {
  if (connections.length === 0) return <p class="tab-body__empty">No active connections.</p>;
  return (
    <NetTable second="Destination">
      {connections.map((c) => (
        <tr>
          <td class="net-table__process">{c.process}</td>
          <td class="net-table__destination">{c.destination}</td>
        </tr>
      ))}
    </NetTable>
  );
}

function LeaksView({ leaks, scanning, onRescan }: { leaks: LeakRecord[]; scanning: boolean; onRescan: () => void }) {
  // Rescan is disabled while the scan runs; a keyboard user's focus comes
  // back to it afterwards.
  const rescan = useRef<HTMLButtonElement>(null);
  const focusBack = useFocusBack(scanning, rescan);
  return (
    <>
      <div class="leak-strip">
        <span class="leak-strip__caption">Active connections matching your blocklist</span>
        <button
          type="button"
          class="leak-strip__rescan"
          aria-label={scanning ? "Scanning…" : "Rescan"}
          disabled={scanning}
          ref={rescan}
          onClick={(event) => {
            focusBack(document.activeElement === event.currentTarget);
            onRescan();
          }}
        >
          {scanning ? "Scanning…" : "↺ Rescan"}
        </button>
      </div>
      {scanning ? (
        <p class="tab-body__empty">Scanning connections…</p>
      ) : leaks.length === 0 ? (
        <p class="tab-body__empty tab-body__empty--clear">✓ No leaks detected.</p>
      ) : (
        <NetTable second="Blocked domain">
          {leaks.map((leak) => (
            <tr>
              <td class="net-table__process net-table__process--leak">{leak.process}</td>
              <td class="net-table__destination net-table__destination--matched" title={leak.destination}>
                {leak.matched_domain}
              </td>
            </tr>
          ))}
        </NetTable>
      )}
    </>
  );
}

// The daemon's log tail, each line coloured by its kind. Every poll answer
// is a new array, so the view is brought to its end after each one, even
// when the lines are unchanged.
function LogView({ lines }: { lines: string[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView({ behavior: prefersReducedMotion() ? "auto" : "smooth", block: "nearest" });
  }, [lines]);
  return (
    <div class="log">
      {lines.length === 0 ? (
        <p class="log__empty">No log entries yet.</p>
      ) : (
        lines.map((line) => <p class={`log__line log__line--${classifyLogLine(line)}`}>{line}</p>)
      )}
      <div ref={end} class="log__end" />
    </div>
  );
}
