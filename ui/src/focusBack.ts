import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

function focusIsNowhere(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

// Disabling the focused control while work runs drops the keyboard focus to
// the page. Call the returned function when the work starts, with whether
// the focus was in the control's part of the page; when `busy` ends the
// focus comes back to `target`, unless the user has moved on meanwhile.
export function useFocusBack(busy: boolean, target: RefObject<HTMLElement | null>): (hadFocus: boolean) => void {
  const pending = useRef(false);
  useEffect(() => {
    if (busy || !pending.current) return;
    pending.current = false;
    if (focusIsNowhere()) target.current?.focus();
  }, [busy]);
  return (hadFocus) => {
    pending.current = hadFocus;
  };
}
