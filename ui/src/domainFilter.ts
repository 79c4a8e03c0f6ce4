// Narrowing a list of domains to those holding the typed text, for lists of
// any length (a million entries and more) without holding up a frame: the
// search runs in slices of a few milliseconds, one task each, and the
// latest answer replaces the last. A text that extends the last one searches
// only the last one's matches (what holds "ads.ex" also holds "ads"), so
// typing on narrows fast. Case does not matter: each list's entries are
// lower-cased once, in the first search's slices, and kept with the list.
import { useEffect, useRef, useState } from "preact/hooks";

// How long one slice may run, in ms; then the page gets a turn.
export const SLICE_MS = 6;
// Entries between two looks at the clock.
const CHECK_EVERY = 2_048;

const lowered = new WeakMap<readonly string[], string[]>();

export function normaliseQuery(text: string): string {
  return text.trim().toLowerCase();
}

// One search of `domains` for `query` (normalised): `within`, when given, is
// the list of indexes still in question (from a search for a text that this
// one extends); every index otherwise. Resolves with the indexes that match,
// and the entries at them, in order, unless cancelled first.
export class Search {
  private cancelled = false;
  private readonly indexes: number[] = [];
  private readonly matches: string[] = [];
  private position = 0;

  constructor(
    private readonly domains: readonly string[],
    private readonly query: string,
    private readonly within: readonly number[] | null,
    private readonly done: (indexes: number[], matches: string[]) => void,
  ) {
    this.slice();
  }

  cancel(): void {
    this.cancelled = true;
  }

  private slice(): void {
    if (this.cancelled) return;
    const { domains, query, within } = this;
    let low = lowered.get(domains);
    if (!low) {
      low = new Array<string>(domains.length);
      lowered.set(domains, low);
    }
    const end = within ? within.length : domains.length;
    const start = performance.now();
    let i = this.position;
    while (i < end) {
      const stop = Math.min(end, i + CHECK_EVERY);
      for (; i < stop; i++) {
        const index = within ? within[i] : i;
        let text = low[index];
        if (text === undefined) text = low[index] = domains[index].toLowerCase();
        if (text.includes(query)) {
          this.indexes.push(index);
          this.matches.push(domains[index]);
        }
      }
      if (performance.now() - start >= SLICE_MS) break;
    }
    this.position = i;
    if (i < end) {
      setTimeout(() => this.slice(), 0);
      return;
    }
    this.done(this.indexes, this.matches);
  }
}

interface Found {
  domains: readonly string[];
  query: string;
  indexes: number[];
  matches: readonly string[];
}

// The entries of `domains` holding `text` (ignoring case and the spaces
// around it); `domains` itself while `text` is blank. Until a new search has
// ended, the last one's matches are kept (the whole list before the first).
export function useFilteredDomains(domains: readonly string[], text: string): readonly string[] {
  const query = normaliseQuery(text);
  const [found, setFound] = useState<Found | null>(null);
  const last = useRef<Found | null>(null);
  useEffect(() => {
    if (!query) {
      last.current = null;
      setFound(null);
      return;
    }
    const previous = last.current;
    const within = previous && previous.domains === domains && query.includes(previous.query) ? previous.indexes : null;
    const search = new Search(domains, query, within, (indexes, matches) => {
      const result = { domains, query, indexes, matches };
      last.current = result;
      setFound(result);
    });
    return () => search.cancel();
  }, [domains, query]);
  if (!query) return domains;
  return found?.matches ?? domains;
}
