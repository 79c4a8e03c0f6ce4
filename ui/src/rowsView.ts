// Lists of domains drawn in a moving window of row blocks, for lists of any
// length (a million entries and more): the list element has the height of
// all its rows, so the scroll bar covers every entry, but only the blocks
// of rows in view and next to it exist, drawn into one positioned box as
// the nearest scrolling area scrolls (see rowWindow). The first rows paint
// in the frame after the list changes whatever its length, and any row is
// drawn once scrolled to.
//
// Rows bypass the virtual DOM: Preact renders only the empty list element,
// and the blocks of rows are built into it with plain DOM calls (as
// domainRows draws them), sharing the list's one click handler (no listener
// each). Preact leaves children it did not create alone when it re-renders
// the element.
//
// The keyboard reaches a list as one stop, whatever its length: Tab comes to
// one row's remove button (the last one it was on, while in view), the arrow
// keys, Page Up, Page Down, Home and End move along the rows, Delete removes
// the row, and the next Tab leaves the list. With a stop per row, a
// million-entry list held the keyboard for a million presses before the
// parts of the panel below it.
import type { RefObject } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { fillBlock, removedRow, type RowMarkup } from "./domainRows";
import { blockSizeHint, MAX_LIST_HEIGHT_PX, offsetShowing, ROWS_PER_BLOCK, rowWindow } from "./rowBlocks";

// How far from its old place the first row in view is looked for after a
// reload, in rows.
const ANCHOR_SEARCH = 64;

// Draws `domains` into the list element `list` refers to as a RowsView, from
// a layout effect: layout effects run before the browser paints, so the
// first frame after the list changes already shows its first rows. The view
// is returned for the element's click handler (removedEntry).
export function useRowsView(list: RefObject<HTMLElement | null>, domains: readonly string[], layout: RowLayout): RefObject<RowsView | null> {
  const rows = useRef<RowsView | null>(null);
  useLayoutEffect(() => {
    if (!list.current) {
      rows.current?.detach();
      rows.current = null;
      return;
    }
    if (!rows.current || rows.current.list !== list.current) {
      rows.current?.detach();
      rows.current = new RowsView(list.current, layout);
    }
    rows.current.show(domains);
  }, [domains]);
  useEffect(() => () => rows.current?.detach(), []);
  return rows;
}

// How a windowed list lays out its rows: their pitch and the gap under all
// but the last (in px, as the stylesheet draws them), how a row is drawn,
// and the class names of the box of drawn rows and of a block in it.
export interface RowLayout {
  pitch: number;
  gap: number;
  markup: RowMarkup;
  rowsClass: string;
  blockClass: string;
}

// The drawn part of a list: the blocks rowWindow chooses for the nearest
// scrolling area's position, redrawn as it scrolls or changes size.
export class RowsView {
  private domains: readonly string[] = [];
  private readonly drawn = document.createElement("div");
  // Drawn blocks by block number.
  private blocks = new Map<number, HTMLElement>();
  private readonly resize: ResizeObserver | null;
  private readonly onScroll = () => this.draw();
  private readonly onKey = (event: KeyboardEvent) => this.key(event);
  private readonly onFocus = (event: FocusEvent) => {
    const index = this.indexOfButton(event.target);
    if (index !== undefined) this.setStop(index);
  };
  // The row whose remove button the keyboard comes to (the list's one stop),
  // and that button while drawn.
  private stop = 0;
  private stopButton: HTMLElement | null = null;
  // Rows in view at the last drawing.
  private firstInView = 0;

  constructor(
    readonly list: HTMLElement,
    private readonly layout: RowLayout,
  ) {
    this.drawn.className = layout.rowsClass;
    list.append(this.drawn);
    // Scroll events do not bubble; the capturing listener sees them all.
    document.addEventListener("scroll", this.onScroll, { capture: true, passive: true });
    this.resize = typeof ResizeObserver === "function" ? new ResizeObserver(this.onScroll) : null;
    this.resize?.observe(list.parentElement ?? list);
    list.addEventListener("keydown", this.onKey);
    list.addEventListener("focusin", this.onFocus);
  }

  detach(): void {
    document.removeEventListener("scroll", this.onScroll, { capture: true });
    this.resize?.disconnect();
    this.list.removeEventListener("keydown", this.onKey);
    this.list.removeEventListener("focusin", this.onFocus);
  }

  // A reload (after a removal) keeps the drawn blocks that still have rows
  // and rewrites only their rows whose entry changed: the focus stays on a
  // kept button, as it would with a re-render, so the keyboard goes on from
  // the row it left.
  show(domains: readonly string[]): void {
    // Where the focus should come back after the reload: to the same entry,
    // or to the row that took its place (the focused row may be gone).
    const focused = this.focusedRow();
    const anchor = this.anchor();
    this.domains = domains;
    for (const [number, block] of this.blocks) {
      const start = number * ROWS_PER_BLOCK;
      if (start < domains.length) {
        fillBlockOf(block, domains, start, this.layout);
      } else {
        block.remove();
        this.blocks.delete(number);
      }
    }
    if (anchor) this.keepInPlace(anchor);
    this.draw();
    if (focused) this.refocus(focused.index, focused.entry);
  }

  // The first row in view of a scrolled list, and where it is in the view.
  private anchor(): { index: number; entry: string; place: number } | undefined {
    const index = this.firstInView;
    const row = this.button(index)?.parentElement;
    if (!row || index === 0 || this.domains[index] === undefined) return undefined;
    const area = scrollingArea(this.list);
    return { index, entry: this.domains[index], place: row.getBoundingClientRect().top - area.getBoundingClientRect().top };
  }

  // After a reload the row that was first in view stays at its place when
  // entries before it came or went (a removal, an import): the view stays
  // where the user was. Looked for near its old place only.
  private keepInPlace(anchor: { index: number; entry: string; place: number }): void {
    const { index, entry, place } = anchor;
    let moved: number | undefined;
    for (let d = 0; d <= ANCHOR_SEARCH && moved === undefined; d++) {
      if (this.domains[index - d] === entry) moved = index - d;
      else if (this.domains[index + d] === entry) moved = index + d;
    }
    if (moved === undefined || moved === index) return;
    const area = scrollingArea(this.list);
    const { pitch, gap } = this.layout;
    const listTop = this.list.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop;
    const height = Math.min(Math.max(0, this.domains.length * pitch - gap), MAX_LIST_HEIGHT_PX);
    // The list's new height first, so that the area can scroll to the place.
    this.list.style.height = `${height}px`;
    area.scrollTop = listTop + offsetShowing(moved, place, this.domains.length, area.clientHeight, pitch, gap);
  }

  // The entry whose remove button an event came from.
  removedEntry(event: Event): string | undefined {
    const row = removedRow(event);
    if (!row || row.block.parentElement !== this.drawn) return undefined;
    for (const [number, block] of this.blocks) {
      if (block === row.block) return this.domains[number * ROWS_PER_BLOCK + row.index];
    }
    return undefined;
  }

  // The place in the list of the row of a drawn remove button.
  private indexOfButton(target: EventTarget | null): number | undefined {
    if (!(target instanceof Element) || target.tagName !== "BUTTON" || !target.parentElement) return undefined;
    return this.indexOf(target.parentElement);
  }

  // The place in the list of a drawn row.
  private indexOf(row: Element): number | undefined {
    const block = row.parentElement;
    if (!block || block.parentElement !== this.drawn) return undefined;
    for (const [number, element] of this.blocks) {
      if (element === block) return number * ROWS_PER_BLOCK + Array.prototype.indexOf.call(block.children, row);
    }
    return undefined;
  }

  private focusedRow(): { index: number; entry: string } | undefined {
    const active = document.activeElement;
    if (!active || !this.drawn.contains(active)) return undefined;
    const index = this.indexOfButton(active);
    return index === undefined ? undefined : { index, entry: this.domains[index] };
  }

  // The remove button of row `index`, if it is drawn.
  private button(index: number): HTMLElement | null {
    const block = this.blocks.get(Math.floor(index / ROWS_PER_BLOCK));
    const button = block?.children[index % ROWS_PER_BLOCK]?.lastElementChild;
    return button instanceof HTMLElement ? button : null;
  }

  // Makes row `index` the list's stop for the keyboard; the other drawn
  // buttons are skipped by Tab.
  private setStop(index: number): void {
    this.stop = index;
    const button = this.button(index);
    if (button === this.stopButton) return;
    if (this.stopButton) this.stopButton.tabIndex = -1;
    this.stopButton = button;
    if (button) button.tabIndex = 0;
  }

  private key(event: KeyboardEvent): void {
    const at = this.indexOfButton(event.target);
    if (at === undefined || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "Delete") {
      event.preventDefault();
      (event.target as HTMLElement).click();
      return;
    }
    const page = Math.max(1, Math.floor(scrollingArea(this.list).clientHeight / this.layout.pitch) - 1);
    const last = this.domains.length - 1;
    const next =
      event.key === "ArrowDown" ? at + 1
      : event.key === "ArrowUp" ? at - 1
      : event.key === "PageDown" ? at + page
      : event.key === "PageUp" ? at - page
      : event.key === "Home" ? 0
      : event.key === "End" ? last
      : undefined;
    if (next === undefined || event.shiftKey) return;
    event.preventDefault();
    this.focusRow(Math.max(0, Math.min(next, last)), next > at);
  }

  // Brings row `index` into view (at the view's bottom when moving down, at
  // its top when moving up), draws it and gives its button the focus.
  private focusRow(index: number, down: boolean): void {
    const area = scrollingArea(this.list);
    const areaBox = area.getBoundingClientRect();
    let button = this.button(index);
    const box = button?.parentElement?.getBoundingClientRect();
    if (!box || box.top < areaBox.top || box.bottom > areaBox.top + area.clientHeight) {
      const { pitch, gap } = this.layout;
      const rowHeight = pitch - gap;
      // Where the list starts within the area's scrolled content.
      const listTop = this.list.getBoundingClientRect().top - areaBox.top + area.scrollTop;
      const place = down ? Math.max(0, area.clientHeight - rowHeight) : 0;
      const offset = offsetShowing(index, place, this.domains.length, area.clientHeight, pitch, gap);
      area.scrollTop = listTop + offset;
      this.draw();
      button = this.button(index);
    }
    this.setStop(index);
    button?.focus({ preventScroll: true });
  }

  private refocus(index: number, entry: string): void {
    if (this.domains.length === 0) return;
    // The entry where it was, else where it moved to near there, else the
    // row now at its place.
    let target = Math.min(index, this.domains.length - 1);
    if (this.domains[target] !== entry) {
      for (const candidate of [index - 1, index + 1]) {
        if (this.domains[candidate] === entry) target = candidate;
      }
    }
    this.setStop(target);
    this.button(target)?.focus({ preventScroll: true });
  }

  private draw(): void {
    const list = this.list;
    const area = scrollingArea(list);
    // The list's px at the top of the area's view.
    const offset = area.getBoundingClientRect().top - list.getBoundingClientRect().top;
    const { pitch, gap } = this.layout;
    const view = rowWindow(this.domains.length, offset, area.clientHeight, pitch, gap);
    list.style.height = `${view.height}px`;
    this.drawn.style.top = `${view.top}px`;
    for (const [number, block] of this.blocks) {
      if (number < view.firstBlock || number > view.lastBlock) {
        block.remove();
        this.blocks.delete(number);
      }
    }
    let next: Element | null = null;
    for (let number = view.lastBlock; number >= view.firstBlock && this.domains.length > 0; number--) {
      let block = this.blocks.get(number);
      if (!block) {
        block = buildBlock(this.domains, number * ROWS_PER_BLOCK, this.layout);
        this.drawn.insertBefore(block, next);
        this.blocks.set(number, block);
      }
      next = block;
    }
    this.firstInView = view.firstInView;
    this.keepStop();
  }

  // The keyboard's stop stays on its row while that is drawn (or focused);
  // once scrolled away it moves to the first row in view, so that Tab comes
  // to a row the user sees.
  private keepStop(): void {
    if (this.domains.length === 0) {
      this.stopButton = null;
      return;
    }
    let stop = Math.min(this.stop, this.domains.length - 1);
    const focused = this.stopButton !== null && this.stopButton === document.activeElement && this.stopButton.isConnected;
    if (!focused && !this.button(stop)) stop = this.firstInView;
    if (this.stopButton && !this.stopButton.isConnected) this.stopButton = null;
    this.setStop(stop);
  }
}

// The nearest ancestor that scrolls, else the document's scrolling element.
function scrollingArea(element: Element): Element {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const overflow = getComputedStyle(e).overflowY;
    if (overflow === "auto" || overflow === "scroll") return e;
  }
  return document.scrollingElement ?? document.documentElement;
}

// A block of rows for domains[start..start + ROWS_PER_BLOCK).
function buildBlock(domains: readonly string[], start: number, layout: RowLayout): HTMLElement {
  const block = document.createElement("div");
  block.className = layout.blockClass;
  fillBlockOf(block, domains, start, layout);
  return block;
}

function fillBlockOf(block: HTMLElement, domains: readonly string[], start: number, layout: RowLayout): void {
  const end = Math.min(start + ROWS_PER_BLOCK, domains.length);
  Object.assign(block.style, blockSizeHint(end - start, layout.pitch, layout.gap));
  fillBlock(block, domains, start, end, layout.markup);
}
