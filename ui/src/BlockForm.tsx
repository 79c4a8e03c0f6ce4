import { useState } from "preact/hooks";
import { errorText, invoke } from "./bridge";

// One field that asks the daemon to block a domain. The typed text is only
// trimmed; the daemon judges it. A failure goes to the console and the draft
// stays so the user can correct it.
export function BlockForm({ onBlocked }: { onBlocked: () => void }) {
  const [draft, setDraft] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = (event: Event) => {
    event.preventDefault();
    const domain = draft.trim();
    if (!domain) return;
    setBusy(true);
    invoke("send_ipc", { cmd: "add", domain })
      .then(
        () => {
          setDraft("");
          onBlocked();
        },
        (error) => console.error("IPC failed:", errorText(error)),
      )
      .finally(() => setBusy(false));
  };

  return (
    <form class="block-form" onSubmit={submit}>
      <input
        class="block-form__field"
        type="text"
        placeholder="Block a domain..."
        autocapitalize="off"
        autocorrect="off"
        value={draft}
        disabled={busy}
        onInput={(event) => setDraft(event.currentTarget.value)}
      />
      <button class="block-form__submit" type="submit" disabled={busy}>
        {busy ? "…" : "↵"}
      </button>
    </form>
  );
}
