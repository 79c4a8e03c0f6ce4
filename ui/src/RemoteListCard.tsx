// The remote hosts list the daemon applies besides the local blocklist. The
// host opens the link in the default browser.
export const REMOTE_LIST_URL = "https://github.com/StevenBlack/hosts/tree/master/alternates/fakenews-gambling";

export function RemoteListCard() {
  return (
    <div class="remote-card">
      <div class="remote-card__line">
        <span class="remote-card__title">Remote (91k+)</span>
        <a class="remote-card__link" href={REMOTE_LIST_URL} target="_blank" rel="noreferrer noopener">
          View on GitHub ↗
        </a>
      </div>
      <p class="remote-card__caption">Quorvel — fakenews + gambling filter</p>
    </div>
  );
}
