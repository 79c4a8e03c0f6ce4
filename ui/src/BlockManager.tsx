import { useEffect, useId, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { CollapsibleSection } from "./CollapsibleSection";
import { DomainRow } from "./DomainRow";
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
      blocksOf(domains).map((block) => (
        <div class="section__block" style={blockSizeHint(block.length, ROW_PITCH_PX, ROW_GAP_PX)}>
          {block.map((domain) => (
            <DomainRow domain={domain} onRemove={() => remove(domain)} />
          ))}
        </div>
      ))
    );

  return (
    <div class="block-manager">
      <button
        type="button"
        class="fold-header"
        aria-expanded={open}
        aria-controls={open ? bodyId : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span class="fold-header__label">Block Manager</span>
        <span class="fold-header__arrow" aria-hidden="true">
          {open ? "▲" : "▼"}
        </span>
      </button>
      {open && (
        <div class="block-manager__body" id={bodyId}>
          <CollapsibleSection title="Custom" count={custom.length}>
            {rows(custom, "No custom blocks yet.")}
          </CollapsibleSection>
          <CollapsibleSection title="Imported" count={imported.length}>
            {rows(imported, "Nothing imported yet.")}
          </CollapsibleSection>
          <RemoteListCard />
        </div>
      )}
    </div>
  );
}
