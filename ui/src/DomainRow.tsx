export function DomainRow({ domain, onRemove }: { domain: string; onRemove?: () => void }) {
  return (
    <div class="domain-row">
      <span class="domain-row__name">{domain}</span>
      {onRemove && (
        <button type="button" class="domain-row__remove" aria-label={`Remove ${domain}`} onClick={onRemove}>
          ×
        </button>
      )}
    </div>
  );
}
