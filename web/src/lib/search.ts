// The quick search's typing rule: a pause of 250 ms, nothing sent for blank text, and
// answers applied only for the latest query (an older answer never replaces a newer one).
import * as api from "./api";
import type { MeetingSummary } from "./types";

export const SEARCH_PAUSE_MS = 250;
export const SEARCH_LIMIT = 8;

export function createSearch(onResults: (rows: MeetingSummary[]) => void) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let generation = 0;

  function cancel() {
    if (timer) clearTimeout(timer);
    timer = null;
  }

  return {
    /** Called on every change of the text. */
    input(text: string) {
      cancel();
      const mine = ++generation;
      if (text.trim() === "") {
        onResults([]);
        return;
      }
      timer = setTimeout(async () => {
        timer = null;
        let rows: MeetingSummary[];
        try {
          rows = await api.search_meetings(text, SEARCH_LIMIT);
        } catch {
          rows = [];
        }
        if (mine === generation) onResults(rows);
      }, SEARCH_PAUSE_MS);
    },
    /** Drops a pending search and any answer still on its way. */
    reset() {
      cancel();
      generation++;
    },
  };
}
