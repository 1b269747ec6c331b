// The Insights page's figures: the newest 200 meetings and every action item, read together
// whenever the page opens.
import { writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { ActionItem, MeetingSummary } from "../lib/types";
import { fetchAllActionItems } from "./action_items";

export const INSIGHTS_MEETING_COUNT = 200;

export const insightsMeetings = writable<MeetingSummary[]>([]);
export const insightsActionItems = writable<ActionItem[]>([]);
export const insightsLoading = writable(true);
export const insightsError = writable<string | null>(null);

/** The page opens: nothing of its last visit shows while the figures are read. */
export function enterInsights(): Promise<void> {
  insightsMeetings.set([]);
  insightsActionItems.set([]);
  return loadInsights();
}

export async function loadInsights(): Promise<void> {
  insightsLoading.set(true);
  insightsError.set(null);
  try {
    const [m, i] = await Promise.all([api.list_meetings(INSIGHTS_MEETING_COUNT, 0), fetchAllActionItems()]);
    insightsMeetings.set(m);
    insightsActionItems.set(i);
  } catch (e) {
    insightsMeetings.set([]);
    insightsActionItems.set([]);
    insightsError.set(errorText(e));
  } finally {
    insightsLoading.set(false);
  }
}
