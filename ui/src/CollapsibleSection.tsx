import type { ComponentChildren } from "preact";
import { useId, useState } from "preact/hooks";

export function CollapsibleSection({
  title,
  count,
  children,
}: {
  title: string;
  count: number;
  children: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  const contentId = useId();
  return (
    <section class="section">
      <button
        type="button"
        class="section__header"
        aria-expanded={open}
        aria-controls={open ? contentId : undefined}
        onClick={() => setOpen((o) => !o)}
      >
        <span class="section__title">{title}</span>
        <span class="section__count">
          {count} <span aria-hidden="true">{open ? "▲" : "▼"}</span>
        </span>
      </button>
      {open && (
        <div class="section__content" id={contentId}>
          {children}
        </div>
      )}
    </section>
  );
}
