import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { LIST_ROW } from "./domainRows";
import { type RowLayout, useRowsView } from "./rowsView";

// A row is 32 px high with 4 px between rows (see styles.css).
const LAYOUT: RowLayout = {
  pitch: 36,
  gap: 4,
  markup: LIST_ROW,
  rowsClass: "domain-list__rows",
  blockClass: "domain-list__block",
};

// Every blocklist entry, in file order. It loads once when created; the main
// panel re-creates it (by key) to load it again. The list may hold a whole
// blocklist (a million entries and more): it is drawn as a windowed list
// (see rowsView).
export function DomainList() {
  const [domains, setDomains] = useState<string[]>([]);
  const list = useRef<HTMLDivElement>(null);
  const rows = useRowsView(list, domains, LAYOUT);

  const load = () => {
    invoke<string[]>("list_domains").then(setDomains, () => {});
  };
  useEffect(load, []);

  if (domains.length === 0) return null;

  const onClick = (event: MouseEvent) => {
    const domain = rows.current?.removedEntry(event);
    if (domain === undefined) return;
    invoke("remove_domain", { domain }).then(load, () => {});
  };

  return <div class="domain-list" ref={list} onClick={onClick} />;
}
