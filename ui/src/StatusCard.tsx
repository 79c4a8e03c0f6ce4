import type { Status } from "./types";

export function isActive(status: Status | null): boolean {
  return status?.active === true;
}

export function statusLine(status: Status | null): string {
  if (!status) return "Daemon offline";
  return isActive(status) ? "Active & Guarded" : "Shields Offline";
}

// Count with the locale's grouping and the update's local time of day; an
// unparseable time shows the engine's text for an invalid date.
export function statusDetail(status: Status): string {
  const count = Number(status.domainCount).toLocaleString();
  const time = new Date(status.lastUpdated).toLocaleTimeString();
  return `${count} domains · ${time}`;
}

export function StatusCard({ status }: { status: Status | null }) {
  const active = isActive(status);
  return (
    <section class={active ? "status-card status-card--active" : "status-card"} aria-live="polite">
      <p class="status-card__caption">System Protection</p>
      <p class="status-card__line">{statusLine(status)}</p>
      {status && <p class="status-card__detail">{statusDetail(status)}</p>}
    </section>
  );
}
