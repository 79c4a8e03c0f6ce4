import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { classifyLogLine } from "./classifyLogLine";
import type { ConnectionRecord, LeakRecord } from "./types";

export type Tab = "connections" | "leaks" | "logs";

export const LOG_POLL_MS = 5_000;
export const CONNECTION_POLL_MS = 4_000;
export const LOG_LINES = 40;

const ignore = () => {};

export function leakBadge(count: number): string {
  return `⚠ ${count} leak${count > 1 ? "s" : ""}`;
}

function tabClass(tab: Tab, selected: Tab, leaking: boolean): string {
  if (tab === selected) return "tab tab--selected";
  return tab === "leaks" && leaking ? "tab tab--alert" : "tab";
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
  const logEnd = useRef<HTMLDivElement>(null);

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

  // Every poll answer is a new array, so the log is brought to its end after
  // each one, even when the lines are unchanged.
  useEffect(() => {
    if (open && tab === "logs") logEnd.current?.scrollIntoView({ behavior: "smooth", block: "nearest" });
  }, [open, tab, logLines]);

  const leaking = leaks.length > 0;

  return (
    <div class="network-panel">
      <button type="button" class="fold-header" onClick={() => setOpen((o) => !o)}>
        <span class="fold-header__label">
          Network Activity
          {leaking && <span class="network-panel__badge">{leakBadge(leaks.length)}</span>}
        </span>
        <span class="fold-header__arrow">{open ? "▲" : "▼"}</span>
      </button>
      {open && (
        <div class="network-panel__body">
          <div class="tabs" role="tablist">
            <button type="button" class={tabClass("connections", tab, leaking)} onClick={() => setTab("connections")}>
              Live ({connections.length})
            </button>
            <button type="button" class={tabClass("leaks", tab, leaking)} onClick={() => setTab("leaks")}>
              {leaking ? `Leaks ⚠ ${leaks.length}` : "Leaks"}
            </button>
            <button type="button" class={tabClass("logs", tab, leaking)} onClick={() => setTab("logs")}>
              Logs
            </button>
          </div>
          <div class="tab-body">
            {tab === "connections" && <LiveTable connections={connections} />}
            {tab === "leaks" && <LeaksView leaks={leaks} scanning={scanning} onRescan={scan} />}
            {tab === "logs" && (
              <div class="log">
                {logLines.length === 0 ? (
                  <p class="log__empty">No log entries yet.</p>
                ) : (
                  logLines.map((line) => <p class={`log__line log__line--${classifyLogLine(line)}`}>{line}</p>)
                )}
                <div ref={logEnd} class="log__end" />
              </div>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

function LiveTable({ connections }: { connections: ConnectionRecord[] }) {
  if (connections.length === 0) return <p class="tab-body__empty">No active connections.</p>;
  return (
    <table class="net-table">
      <thead>
        <tr>
          <th>Process</th>
          <th>Destination</th>
        </tr>
      </thead>
      <tbody>
        {connections.map((c) => (
          <tr>
            <td class="net-table__process">{c.process}</td>
            <td class="net-table__destination">{c.destination}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function LeaksView({ leaks, scanning, onRescan }: { leaks: LeakRecord[]; scanning: boolean; onRescan: () => void }) {
  return (
    <>
      <div class="leak-strip">
        <span class="leak-strip__caption">Active connections matching your blocklist</span>
        <button type="button" class="leak-strip__rescan" disabled={scanning} onClick={onRescan}>
          {scanning ? "Scanning…" : "↺ Rescan"}
        </button>
      </div>
      {scanning ? (
        <p class="tab-body__empty">Scanning connections…</p>
      ) : leaks.length === 0 ? (
        <p class="tab-body__empty tab-body__empty--clear">✓ No leaks detected.</p>
      ) : (
        <table class="net-table">
          <thead>
            <tr>
              <th>Process</th>
              <th>Blocked domain</th>
            </tr>
          </thead>
          <tbody>
            {leaks.map((leak) => (
              <tr>
                <td class="net-table__process net-table__process--leak">{leak.process}</td>
                <td class="net-table__destination net-table__destination--matched" title={leak.destination}>
                  {leak.matched_domain}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}
