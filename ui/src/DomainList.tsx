import { useEffect, useState } from "preact/hooks";
import { invoke } from "./bridge";

// Every blocklist entry, in file order. It loads once when created; the main
// panel re-creates it (by key) to load it again. The list can hold a whole
// blocklist, so rows are plain elements sharing one click handler instead of
// a component and a listener each.
export function DomainList() {
  const [domains, setDomains] = useState<string[]>([]);

  const load = () => {
    invoke<string[]>("list_domains").then(setDomains, () => {});
  };
  useEffect(load, []);

  if (domains.length === 0) return null;

  const onClick = (event: MouseEvent) => {
    const list = event.currentTarget as Element;
    const row = (event.target as Element).closest(".domain-list__remove")?.parentElement;
    if (!row || row.parentElement !== list) return;
    const domain = domains[Array.prototype.indexOf.call(list.children, row)];
    if (domain === undefined) return;
    invoke("remove_domain", { domain }).then(load, () => {});
  };

  return (
    <div class="domain-list" onClick={onClick}>
      {domains.map((domain) => (
        <div class="domain-list__row">
          <span class="domain-list__name">{domain}</span>
          <button type="button" class="domain-list__remove" aria-label={"Remove " + domain}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
