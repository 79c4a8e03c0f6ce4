import { useEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { blockSizeHint, blocksOf, ROWS_PER_BLOCK } from "./rowBlocks";

// A row is 32 px high with 4 px between rows (see styles.css).
const ROW_PITCH_PX = 36;
const ROW_GAP_PX = 4;

// Every blocklist entry, in file order. It loads once when created; the main
// panel re-creates it (by key) to load it again.
//
// The list may hold a whole blocklist, so a row is as cheap as it can be:
// plain elements sharing one click handler (no component or listener each),
// no class names (each attribute costs a property probe and a write per row;
// the stylesheet styles rows by their place under .domain-list__block), no
// button type (there is no form around it), and the "×" glyph drawn by the
// stylesheet instead of a text node per row.
export function DomainList() {
  const [domains, setDomains] = useState<string[]>([]);

  const load = () => {
    invoke<string[]>("list_domains").then(setDomains, () => {});
  };
  useEffect(load, []);

  if (domains.length === 0) return null;

  const onClick = (event: MouseEvent) => {
    const list = event.currentTarget as Element;
    const row = (event.target as Element).closest("button")?.parentElement;
    const block = row?.parentElement;
    if (!row || !block || block.parentElement !== list) return;
    const blockIndex = Array.prototype.indexOf.call(list.children, block);
    const rowIndex = Array.prototype.indexOf.call(block.children, row);
    const domain = domains[blockIndex * ROWS_PER_BLOCK + rowIndex];
    if (domain === undefined) return;
    invoke("remove_domain", { domain }).then(load, () => {});
  };

  return (
    <div class="domain-list" onClick={onClick}>
      {blocksOf(domains).map((block) => (
        <div
          class="domain-list__block"
          style={blockSizeHint(block.length, ROW_PITCH_PX, ROW_GAP_PX)}
        >
          {block.map((domain) => (
            <div>
              <span>{domain}</span>
              <button aria-label={"Remove " + domain} />
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
