// Tells the stylesheet whether the keyboard or a pointer was used last, as
// data-modality on the root element. Buttons and links get their focus ring
// from :focus-visible alone; a text field matches :focus-visible on a click
// too, so its ring waits for this.
const NAVIGATION_KEYS = new Set(["Tab", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);

export function trackFocusModality(root: HTMLElement = document.documentElement): () => void {
  const onKey = (event: KeyboardEvent) => {
    if (NAVIGATION_KEYS.has(event.key)) root.dataset.modality = "keyboard";
  };
  const onPointer = () => {
    root.dataset.modality = "pointer";
  };
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("pointerdown", onPointer, true);
  return () => {
    document.removeEventListener("keydown", onKey, true);
    document.removeEventListener("pointerdown", onPointer, true);
  };
}
