import { useEffect, useId, useRef, useState } from "preact/hooks";
import { invoke } from "./bridge";
import { correctionOff } from "./correctionOff";
import { SECTION_ROW } from "./domainRows";
import { normaliseQuery, useFilteredDomains } from "./domainFilter";
import { CollapsibleSection, FoldPanel } from "./Fold";
import { RemoteListCard } from "./RemoteListCard";
import { type RowLayout, useRowsView } from "./rowsView";
import { useLatest } from "./useLatest";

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
// each opening and again whenever the panel changes the lists while open
// (`refreshCounter`: a block, an import, a removal here or in the main
// list), so that they never contradict the files; they keep their last
// contents while closed. The sections live inside the open container, so
// closing resets them to collapsed. The filter field above them narrows
// both; its text, too, goes with the closing.
export function BlockManager({ onChanged, refreshCounter }: { onChanged: () => void; refreshCounter: number }) {
  const [open, setOpen] = useState(false);
  const [custom, setCustom] = useState<string[]>([]);
  const [imported, setImported] = useState<string[]>([]);
  const [filter, setFilter] = useState("");
  // Raised when a filter is typed into an empty field: the sections open to
  // show what matches.
  const [reveal, setReveal] = useState(0);
  const bodyId = useId();
  const latestCustom = useLatest<string[]>(setCustom);
  const latestImported = useLatest<string[]>(setImported);

  useEffect(() => {
    if (!open) return;
    latestCustom(invoke<string[]>("list_custom")).catch(ignore);
    latestImported(invoke<string[]>("list_imported")).catch(ignore);
  }, [open, refreshCounter]);

  const remove = (domain: string) => {
    invoke("remove_domain", { domain }).then(onChanged, ignore);
  };

  const toggle = () => {
    setOpen((o) => !o);
    setFilter("");
    setReveal(0);
  };

  const onFilter = (text: string) => {
    if (!normaliseQuery(filter) && normaliseQuery(text)) setReveal((n) => n + 1);
    setFilter(text);
  };

  return (
    <FoldPanel class="block-manager" label="Block Manager" bodyId={bodyId} open={open} onToggle={toggle}>
      <input
        ref={correctionOff}
        class="filter-field"
        type="search"
        placeholder="Filter domains..."
        aria-label="Filter blocked domains"
        autocapitalize="off"
        spellcheck={false}
        value={filter}
        onInput={(event) => onFilter(event.currentTarget.value)}
      />
      <FilteredSection title="Custom" domains={custom} filter={filter} reveal={reveal} empty="No custom blocks yet." onRemove={remove} />
      <FilteredSection title="Imported" domains={imported} filter={filter} reveal={reveal} empty="Nothing imported yet." onRemove={remove} />
      <RemoteListCard />
    </FoldPanel>
  );
}

// A section showing the entries of `domains` that hold the filter's text;
// its count says how many match, and of how many, while a filter is typed.
function FilteredSection({
  title,
  domains,
  filter,
  reveal,
  empty,
  onRemove,
}: {
  title: string;
  domains: string[];
  filter: string;
  reveal: number;
  empty: string;
  onRemove: (domain: string) => void;
}) {
  const shown = useFilteredDomains(domains, filter);
  const filtering = normaliseQuery(filter) !== "";
  return (
    <CollapsibleSection title={title} count={shown.length} total={filtering ? domains.length : undefined} reveal={reveal}>
      {shown.length === 0 ? (
        <p class="section__empty">{filtering && domains.length > 0 ? "No matches." : empty}</p>
      ) : (
        <SectionRows title={title} domains={shown} onRemove={onRemove} />
      )}
    </CollapsibleSection>
  );
}

// A section's rows: a windowed list inside the section's own scrolling box,
// as long as an imported list may be (see rowsView).
function SectionRows({ title, domains, onRemove }: { title: string; domains: readonly string[]; onRemove: (domain: string) => void }) {
  const list = useRef<HTMLDivElement>(null);
  const rows = useRowsView(list, domains, LAYOUT);
  const onClick = (event: MouseEvent) => {
    const domain = rows.current?.removedEntry(event);
    if (domain !== undefined) onRemove(domain);
  };
  return <div class="section__list" role="group" aria-label={`${title} entries`} ref={list} onClick={onClick} />;
}
