// How a domain row is drawn, for both lists of domains, each drawn in a
// moving window (see rowsView): the main list (every blocklist entry) and the
// Block Manager's sections. A row is a <div> holding <span>{domain}</span> and a remove
// <button aria-label="Remove {domain}" tabindex="-1">, built with plain DOM calls: the
// domain goes in as text, never parsed as markup.
//
// The main list may hold a million entries, so its rows are as cheap as
// they can be: no class names (the stylesheet styles them by their place
// under .domain-list__block), no button type (there is no form around it)
// and the "×" glyph drawn by the stylesheet instead of a text node per row.
// The sections' rows carry the domain-row classes and the glyph as text.
export interface RowMarkup {
  // The button's type and text; left out when undefined.
  buttonType?: "button";
  glyph?: string;
  // The row's, the name's and the button's class names; left out when undefined.
  classes?: { row: string; name: string; remove: string };
}

export const LIST_ROW: RowMarkup = {};
export const SECTION_ROW: RowMarkup = {
  buttonType: "button",
  glyph: "×",
  classes: { row: "domain-row", name: "domain-row__name", remove: "domain-row__remove" },
};

export function removeLabel(domain: string): string {
  return "Remove " + domain;
}

function newRow(domain: string, markup: RowMarkup): Element {
  const row = document.createElement("div");
  const name = document.createElement("span");
  const button = document.createElement("button");
  if (markup.buttonType) button.type = markup.buttonType;
  const classes = markup.classes;
  if (classes) {
    row.className = classes.row;
    name.className = classes.name;
    button.className = classes.remove;
  }
  name.textContent = domain;
  button.setAttribute("aria-label", removeLabel(domain));
  // A list is one stop for Tab: its rows are reached with the arrow keys
  // (see rowsView), and the view makes one button the stop.
  button.tabIndex = -1;
  if (markup.glyph) button.textContent = markup.glyph;
  row.append(name, button);
  return row;
}

// Makes `block`'s rows show domains[start..end). Rows it already has are
// kept and given their new domain, as a re-render would keep them (the
// focus stays on a kept button); missing ones are added, extra ones dropped.
export function fillBlock(block: Element, domains: readonly string[], start: number, end: number, markup: RowMarkup): void {
  const count = end - start;
  let kept = 0;
  for (let row = block.firstElementChild; row && kept < count; row = row.nextElementSibling, kept++) {
    const domain = domains[start + kept];
    const name = row.firstElementChild!;
    if (name.textContent !== domain) {
      name.textContent = domain;
      row.lastElementChild!.setAttribute("aria-label", removeLabel(domain));
    }
  }
  while (block.childElementCount > count) block.lastElementChild!.remove();
  for (let i = start + kept; i < end; i++) block.append(newRow(domains[i], markup));
}

// The row whose remove button an event came from: its block and its place
// in the block.
export function removedRow(event: Event): { block: Element; index: number } | undefined {
  const row = (event.target as Element).closest("button")?.parentElement;
  const block = row?.parentElement;
  return row && block ? { block, index: Array.prototype.indexOf.call(block.children, row) } : undefined;
}
