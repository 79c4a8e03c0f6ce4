import { useEffect, useId, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { SECTION_ROW } from "./domainRows";
import { CollapsibleSection, FoldPanel } from "./Fold";
import { RemoteListCard } from "./RemoteListCard";
import { type RowLayout, useRowsView } from "./rowsView";

// A section row is 25 px high with 2 px between rows (see styles.css).
const LAYOUT: RowLayout = {
  pitch: 27,
  gap: 2,
  markup: SECTION_ROW,
  rowsClass: "section__rows",
  blockClass: "section__block",
};

const ignore = () => {};

// The blocklist split into custom and imported entries. Both lists load on
// each opening and after a removal made here; they keep their last contents
// while closed. The sections live inside the open container, so closing
// resets them to collapsed.
export function BlockManager({ onChanged }: { onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const [custom, setCustom] = useState<string[]>([]);
  const [imported, setImported] = useState<string[]>([]);
  const bodyId = useId();

  const load = () => {
    invoke<string[]>("list_custom").then(setCustom, ignore);
    invoke<string[]>("list_imported").then(setImported, ignore);
  };
  useEffect(() => {
    if (open) load();
  }, [open]);

  const remove = (domain: string) => {
    invoke("remove_domain", { domain }).then(() => {
      load();
      onChanged();
    }, ignore);
  };

  const rows = (domains: string[], empty: string) =>
    domains.length === 0 ? (
      <p class="section__empty">{empty}</p>
    ) : (
      <SectionRows domains={domains} onRemove={remove} />
    );

  return (
    <FoldPanel class="block-manager" label="Block Manager" bodyId={bodyId} open={open} onToggle={() => setOpen((o) => !o)}>
      <CollapsibleSection title="Custom" count={custom.length}>
        {rows(custom, "No custom blocks yet.")}
      </CollapsibleSection>
      <CollapsibleSection title="Imported" count={imported.length}>
        {rows(imported, "Nothing imported yet.")}
      </CollapsibleSection>
      <RemoteListCard />
    </FoldPanel>
  );
}

// A section's rows: a windowed list inside the section's own scrolling box,
// as long as an imported list may be (see rowsView).
function SectionRows({ domains, onRemove }: { domains: string[]; onRemove: (domain: string) => void }) {
  const list = useRef<HTMLDivElement>(null);
  const rows = useRowsView(list, domains, LAYOUT);
  const onClick = (event: MouseEvent) => {
    const domain = rows.current?.removedEntry(event);
    if (domain !== undefined) onRemove(domain);
  };
  return <div class="section__list" ref={list} onClick={onClick} />;
}
