// The library by day: the days of a month that have meetings (the calendar's marks), and
// one day's dashboard with its note, as the day view shows them.
import { writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { ActionItem, DailyDashboard } from "../lib/types";
import { showToast } from "./toasts";

// --- the calendar's marks ------------------------------------------------------------------

/** The days ("YYYY-MM-DD") with meetings of the month the calendar shows. */
export const markedDays = writable(new Set<string>());
let marksAsked = 0;

/** A calendar opens: no marks of an earlier one show. */
export function clearMarkedDays(): void {
  markedDays.set(new Set());
}

/** Reads the marks of the days from..to; answers the function that drops the answer if it is no longer wanted. */
export function loadMarkedDays(from: string, to: string): () => void {
  const mine = ++marksAsked;
  api.get_dates_with_meetings(from, to).then(
    (dates) => {
      if (mine === marksAsked) markedDays.set(new Set(dates));
    },
    () => {
      if (mine === marksAsked) markedDays.set(new Set());
    },
  );
  return () => {
    if (mine === marksAsked) marksAsked++;
  };
}

// --- one day's dashboard -------------------------------------------------------------------

export const dayDashboard = writable<DailyDashboard | null>(null);
export const dayLoading = writable(false);
export const dayError = writable<string | null>(null);
// Only the newest read is taken: a day chosen after another never shows the older answer.
let dayAsked = 0;

/** The day view opens: nothing of another day shows. */
export function clearDay(): void {
  dayAsked++;
  dayDashboard.set(null);
  dayLoading.set(false);
  dayError.set(null);
}

/** Reads a day ("YYYY-MM-DD"); answers its dashboard, or null when it failed or a newer read was asked. */
export async function loadDay(day: string): Promise<DailyDashboard | null> {
  const mine = ++dayAsked;
  dayLoading.set(true);
  dayError.set(null);
  try {
    const d = await api.get_daily_dashboard(day);
    if (mine !== dayAsked) return null;
    dayDashboard.set(d);
    return d;
  } catch (e) {
    if (mine === dayAsked) {
      dayDashboard.set(null);
      dayError.set(errorText(e));
    }
    return null;
  } finally {
    if (mine === dayAsked) dayLoading.set(false);
  }
}

export async function toggleDayActionItem(item: ActionItem): Promise<void> {
  try {
    const updated = await api.toggle_action_item(item.id);
    dayDashboard.update((dashboard) => {
      if (!dashboard) return dashboard;
      const items = dashboard.actionItems.map((i) => (i.id === item.id ? { ...i, ...updated } : i));
      return {
        ...dashboard,
        actionItems: items,
        stats: { ...dashboard.stats, pendingActionItems: items.filter((i) => i.status === "open").length },
      };
    });
  } catch {
    showToast("Failed to update action item", "error", 4000);
  }
}

/** Answers whether the note was stored. */
export async function saveDailyNote(day: string, content: string): Promise<boolean> {
  try {
    await api.update_daily_note(day, content);
    dayDashboard.update((dashboard) => (dashboard ? { ...dashboard, dailyNote: content } : dashboard));
    showToast("Note saved", "success");
    return true;
  } catch {
    showToast("Failed to save note", "error", 4000);
    return false;
  }
}
