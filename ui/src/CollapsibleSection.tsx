import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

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
  return (
    <section class="section">
      <button type="button" class="section__header" onClick={() => setOpen((o) => !o)}>
        <span class="section__title">{title}</span>
        <span class="section__count">
          {count} {open ? "▲" : "▼"}
        </span>
      </button>
      {open && <div class="section__content">{children}</div>}
    </section>
  );
}
