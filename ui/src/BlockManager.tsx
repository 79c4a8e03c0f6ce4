import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { fillBlock, removedRow, SECTION_ROW } from "./domainRows";
import { CollapsibleSection, FoldPanel } from "./Fold";
import { RemoteListCard } from "./RemoteListCard";
import { blockSizeHint, blocksOf } from "./rowBlocks";

// A section row is 25 px high with 2 px between rows (see styles.css).
const ROW_PITCH_PX = 27;
const ROW_GAP_PX = 2;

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
      blocksOf(domains).map((block) => <RowBlock domains={block} onRemove={remove} />)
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

// One block of a section's rows. Preact renders the block; its rows are
// drawn into it as the main list draws its own (see domainRows), before the
// browser paints, and share the block's one click handler.
function RowBlock({ domains, onRemove }: { domains: string[]; onRemove: (domain: string) => void }) {
  const block = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    fillBlock(block.current!, domains, 0, domains.length, SECTION_ROW);
  }, [domains]);
  const onClick = (event: MouseEvent) => {
    const row = removedRow(event);
    if (row && row.block === block.current) onRemove(domains[row.index]);
  };
  return (
    <div class="section__block" style={blockSizeHint(domains.length, ROW_PITCH_PX, ROW_GAP_PX)} ref={block} onClick={onClick} />
  );
}
