// The arrow keys of a list the page shows (a menu, search results): which entry comes next.

/** The index `key` moves to from `at` among `count` entries (wrapping), or null for a key
 *  that moves nothing. `at` -1 is "none yet": Down goes to the first, Up to the last. */
export function nextIndex(key: string, at: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return at < 0 ? 0 : (at + 1) % count;
    case "ArrowUp":
      return at < 0 ? count - 1 : (at - 1 + count) % count;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/** The keys of an open menu: the arrows, Home and End move the focus among its enabled
 *  items; Escape closes it and gives the focus back to its button; Tab closes it. */
export function menuKeydown(e: KeyboardEvent, menu: HTMLElement, close: (refocus: boolean) => void) {
  if (e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    close(true);
    return;
  }
  if (e.key === "Tab") {
    close(false);
    return;
  }
  const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')];
  const next = nextIndex(e.key, items.indexOf(document.activeElement as HTMLElement), items.length);
  if (next === null) return;
  e.preventDefault();
  items[next].focus();
}
