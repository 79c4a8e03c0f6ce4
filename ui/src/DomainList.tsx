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
// attribute, which took twice as long as building the same elements directly;
// and the diff buys nothing here, since every answer replaces all the rows.
// Preact leaves children it did not create alone when it re-renders the
// container.
//
// A row is as cheap as it can be: plain elements sharing one click handler
// (no listener each), no class names (the stylesheet styles rows by their
// place under .domain-list__block), no button type (there is no form around
// it), and the "×" glyph drawn by the stylesheet instead of a text node per row.
export function DomainList() {
  const [domains, setDomains] = useState<string[]>([]);
  const list = useRef<HTMLDivElement>(null);

  const load = () => {
    invoke<string[]>("list_domains").then(setDomains, () => {});
  };
  useEffect(load, []);

  // Layout effects run before the browser paints, so the first frame after
  // the answer already shows every row.
  useLayoutEffect(() => {
    list.current?.replaceChildren(buildBlocks(domains));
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

// One block of up to ROWS_PER_BLOCK rows per stretch of entries, each row a
// <div> holding <span>{domain}</span> and <button aria-label="Remove {domain}">.
function buildBlocks(domains: readonly string[]): DocumentFragment {
  const blocks = document.createDocumentFragment();
  for (let start = 0; start < domains.length; start += ROWS_PER_BLOCK) {
    const end = Math.min(start + ROWS_PER_BLOCK, domains.length);
    const block = document.createElement("div");
    block.className = "domain-list__block";
    Object.assign(block.style, blockSizeHint(end - start, ROW_PITCH_PX, ROW_GAP_PX));
    for (let i = start; i < end; i++) {
      const row = document.createElement("div");
      const name = document.createElement("span");
      name.textContent = domains[i];
      const remove = document.createElement("button");
      remove.setAttribute("aria-label", "Remove " + domains[i]);
      row.append(name, remove);
      block.append(row);
    }
    blocks.append(block);
  }
  return blocks;
}
