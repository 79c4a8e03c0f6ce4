import { useRef, useState } from "preact/hooks";
import { errorText, invoke } from "./bridge";
import { correctionOff } from "./correctionOff";
import { useFocusBack } from "./focusBack";

// One field that asks the daemon to block a domain. The typed text is only
// trimmed; the daemon judges it. A failure goes to the console and to
// `onFailed` (the panel shows it), and the draft stays so the user can
// correct it.
export function BlockForm({ onBlocked, onFailed }: { onBlocked: () => void; onFailed: (error: string) => void }) {
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLInputElement | null>(null);
  // The field and its button are disabled during the request; the focus
  // comes back to the field afterwards.
  const focusBack = useFocusBack(busy, field);

  const submit = (event: Event) => {
    event.preventDefault();
    const domain = draft.trim();
    if (!domain) return;
    focusBack((event.currentTarget as HTMLFormElement).contains(document.activeElement));
    setBusy(true);
    invoke("send_ipc", { cmd: "add", domain })
      .then(
        () => {
          setDraft("");
          onBlocked();
        },
        (error) => {
          console.error("IPC failed:", errorText(error));
          onFailed(errorText(error));
        },
      )
      .finally(() => setBusy(false));
  };

  return (
    <form class="block-form" onSubmit={submit}>
      <input
        ref={(element) => {
          field.current = element;
          correctionOff(element);
        }}
        class="block-form__field"
        type="text"
        placeholder="Block a domain..."
        aria-label="Block a domain"
        autocapitalize="off"
        value={draft}
        disabled={busy}
        onInput={(event) => setDraft(event.currentTarget.value)}
      />
      <button class="block-form__submit" type="submit" aria-label="Block" disabled={busy}>
        {busy ? "…" : "↵"}
      </button>
    </form>
  );
}
