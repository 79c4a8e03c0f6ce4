import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { blockSizeHint, ROWS_PER_BLOCK } from "./rowBlocks";

// A row is 32 px high with 4 px between rows (see styles.css).
const ROW_PITCH_PX = 36;
const ROW_GAP_PX = 4;

// Every blocklist entry, in file order. It loads once when created; the main
// panel re-creates it (by key) to load it again.
//
// The list may hold a whole blocklist (100,000 entries and more), so its rows
// bypass the virtual DOM: Preact renders only the empty container, and the
// rows are built into it with plain DOM calls, as text, never parsed as
// markup. A virtual row costs a vnode, a diff and a property probe per
// attribute, which took about twice as long as building the same elements
// directly. Preact leaves children it did not create alone when it
// re-renders the container.
//
// A row is as cheap as it can be: plain elements sharing one click handler
// (no listener each), no class names (the stylesheet styles rows by their
// place under .domain-list__block), no button type (there is no form around
// it), and the "×" glyph drawn by the stylesheet instead of a text node per row.
export function DomainList() {
  const [domains, setDomains] = useState<string[]>([]);
  const list = useRef<HTMLDivElement>(null);
  // The entries the rows in the container show now.
  const shown = useRef<readonly string[]>([]);

  const load = () => {
    invoke<string[]>("list_domains").then(setDomains, () => {});
  };
  useEffect(load, []);

  // Layout effects run before the browser paints, so the first frame after
  // the answer already shows every row.
  useLayoutEffect(() => {
    if (list.current) showEntries(list.current, shown.current, domains);
    shown.current = list.current ? domains : [];
  }, [domains]);

  if (domains.length === 0) return null;

  const onClick = (event: MouseEvent) => {
    const container = event.currentTarget as Element;
    const row = (event.target as Element).closest("button")?.parentElement;
    const block = row?.parentElement;
    if (!row || !block || block.parentElement !== container) return;
    const blockIndex = Array.prototype.indexOf.call(container.children, block);
    const rowIndex = Array.prototype.indexOf.call(block.children, row);
    const domain = domains[blockIndex * ROWS_PER_BLOCK + rowIndex];
    if (domain === undefined) return;
    invoke("remove_domain", { domain }).then(load, () => {});
  };

  return <div class="domain-list" ref={list} onClick={onClick} />;
}

// Makes the container's rows show `domains`, given that they show `shown`.
// The first answer builds every block; a reload (after a removal) keeps each
// block whose number of rows is unchanged and rewrites only its rows whose
// entry changed, which is far cheaper than building and collecting hundreds
// of thousands of elements again.
function showEntries(list: Element, shown: readonly string[], domains: readonly string[]): void {
  const blocks = list.children;
  while (blocks.length > Math.ceil(domains.length / ROWS_PER_BLOCK)) list.lastElementChild!.remove();
  const added = document.createDocumentFragment();
  for (let start = 0; start < domains.length; start += ROWS_PER_BLOCK) {
    const end = Math.min(start + ROWS_PER_BLOCK, domains.length);
    const block = blocks[start / ROWS_PER_BLOCK];
    if (block?.children.length === end - start) {
      for (let i = start; i < end; i++) if (shown[i] !== domains[i]) labelRow(block.children[i - start], domains[i]);
    } else if (block) {
      block.replaceWith(buildBlock(domains, start, end));
    } else {
      added.append(buildBlock(domains, start, end));
    }
  }
  list.append(added);
}

// A block of rows for domains[start..end), each row a <div> holding
// <span>{domain}</span> and <button aria-label="Remove {domain}">.
function buildBlock(domains: readonly string[], start: number, end: number): Element {
  const block = document.createElement("div");
  block.className = "domain-list__block";
  Object.assign(block.style, blockSizeHint(end - start, ROW_PITCH_PX, ROW_GAP_PX));
  for (let i = start; i < end; i++) {
    const row = document.createElement("div");
    row.append(document.createElement("span"), document.createElement("button"));
    labelRow(row, domains[i]);
    block.append(row);
  }
  return block;
}

// Text only: an entry is never parsed as markup.
function labelRow(row: Element, domain: string): void {
  row.firstElementChild!.textContent = domain;
  row.lastElementChild!.setAttribute("aria-label", "Remove " + domain);
}
