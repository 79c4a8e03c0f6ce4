import type { ComponentChildren } from "preact";
import { useEffect, useId, useState } from "preact/hooks";

// The arrow beside a header; decorative, since the header's aria-expanded
// already says whether the body is open.
export function FoldArrow({ open, class: className }: { open: boolean; class?: string }) {
  return (
    <span class={className} aria-hidden="true">
      {open ? "▲" : "▼"}
    </span>
  );
}

// A header button that opens and closes the body under it. The body exists
// only while open, so the header names it (aria-controls) only then. The
// caller holds the open state, since what it loads often depends on it, and
// gives the body its id (from useId).
export function Fold({
  tag: Tag = "div",
  class: className,
  headerClass,
  bodyClass,
  bodyId,
  open,
  onToggle,
  header,
  children,
}: {
  tag?: "div" | "section";
  class: string;
  headerClass: string;
  bodyClass: string;
  bodyId: string;
  open: boolean;
  onToggle: () => void;
  header: ComponentChildren;
  children: ComponentChildren;
}) {
  return (
    <Tag class={className}>
      <button type="button" class={headerClass} aria-expanded={open} aria-controls={open ? bodyId : undefined} onClick={onToggle}>
        {header}
      </button>
      {open && (
        <div class={bodyClass} id={bodyId}>
          {children}
        </div>
      )}
    </Tag>
  );
}

// The panel's top-level folds (Block Manager, Network Activity): a label,
// which may carry more than the name (a badge), and the arrow at the end.
export function FoldPanel({
  class: className,
  label,
  ...fold
}: {
  class: string;
  label: ComponentChildren;
  bodyId: string;
  open: boolean;
  onToggle: () => void;
  children: ComponentChildren;
}) {
  return (
    <Fold
      class={className}
      headerClass="fold-header"
      bodyClass={`${className}__body`}
      header={
        <>
          <span class="fold-header__label">{label}</span>
          <FoldArrow open={fold.open} class="fold-header__arrow" />
        </>
      }
      {...fold}
    />
  );
}

// A section inside a fold: its title and how many entries it holds (with
// `total`, "{count} of {total}": how many of them a filter lets through),
// with the arrow after the count. Sections start collapsed; a change of
// `reveal` opens them.
export function CollapsibleSection({
  title,
  count,
  total,
  reveal = 0,
  children,
}: {
  title: string;
  count: number;
  total?: number;
  reveal?: number;
  children: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const bodyId = useId();
  useEffect(() => {
    if (reveal > 0) setOpen(true);
  }, [reveal]);
  return (
    <Fold
      tag="section"
      class="section"
      headerClass="section__header"
      bodyClass="section__content"
      bodyId={bodyId}
      open={open}
      onToggle={() => setOpen((o) => !o)}
      header={
        <>
          <span class="section__title">{title}</span>
          <span class="section__count">
            {total === undefined ? count : `${count} of ${total}`} <FoldArrow open={open} />
          </span>
        </>
      }
    >
      {children}
    </Fold>
  );
}
