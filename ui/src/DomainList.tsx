import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { LIST_ROW } from "./domainRows";
import { type RowLayout, useRowsView } from "./rowsView";
import { useLatest } from "./useLatest";

// A row is 32 px high with 4 px between rows (see styles.css).
const LAYOUT: RowLayout = {
  pitch: 36,
  gap: 4,
  markup: LIST_ROW,
  rowsClass: "domain-list__rows",
  blockClass: "domain-list__block",
};

// Up to this many rows the list scrolls with the rest of the lower area;
// a longer one scrolls in a box of its own that leaves the Block Manager and
// Network Activity in view below it (behind 300 rows they took some 200
// wheel notches to reach).
export const LONG_LIST_ROWS = 12;

const ignore = () => {};

// Every blocklist entry, in file order. It loads when created and again at
// each change of `refreshCounter`, keeping its rows (and the place the user
// scrolled to) until the new answer replaces them. A removal is reported
// with `onRemoved`, which makes the panel load the lists again. The list may
// hold a whole blocklist (a million entries and more): it is drawn as a
// windowed list (see rowsView).
export function DomainList({ refreshCounter, onRemoved }: { refreshCounter: number; onRemoved: () => void }) {
  const [domains, setDomains] = useState<string[]>([]);
  const list = useRef<HTMLDivElement>(null);
  const rows = useRowsView(list, domains, LAYOUT);
  const latest = useLatest<string[]>(setDomains);

  useEffect(() => {
    latest(invoke<string[]>("list_domains")).catch(ignore);
  }, [refreshCounter]);

  if (domains.length === 0) return null;

  const onClick = (event: MouseEvent) => {
    const domain = rows.current?.removedEntry(event);
    if (domain === undefined) return;
    invoke("remove_domain", { domain }).then(onRemoved, ignore);
  };

  return (
    <div class={domains.length > LONG_LIST_ROWS ? "domain-list-box domain-list-box--long" : "domain-list-box"}>
      <div class="domain-list" role="group" aria-label="Blocked domains" ref={list} onClick={onClick} />
    </div>
  );
}
