// Action items across the library: the Action Items page's list, the Home overview's open
// ones and the Insights page's count, all read by get_all_action_items. Each view keeps its
// own list and reads it again whenever it opens; ticking an item changes it in that list.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { ActionItem } from "../lib/types";
import { showToast } from "./toasts";

/** Every action item of the library. */
export function fetchAllActionItems(): Promise<ActionItem[]> {
  return api.get_all_action_items(null);
}

// --- the Action Items page ---------------------------------------------------------------

export const actionItems = writable<ActionItem[]>([]);
export const actionItemsLoading = writable(true);
export const actionItemsError = writable<string | null>(null);

/** The page opens: nothing of its last visit shows while the list is read. */
export function enterActionItems(): Promise<void> {
  actionItems.set([]);
  return loadActionItems();
}

export async function loadActionItems(): Promise<void> {
  actionItemsLoading.set(true);
  actionItemsError.set(null);
  try {
    actionItems.set(await fetchAllActionItems());
  } catch (e) {
    const text = errorText(e);
    showToast(`Failed to load action items: ${text}`, "error");
    actionItems.set([]);
    actionItemsError.set(text);
  } finally {
    actionItemsLoading.set(false);
  }
}

export async function toggleListedActionItem(item: ActionItem): Promise<void> {
  try {
    const updated = await api.toggle_action_item(item.id);
    // The answer does not name the meeting: the listed item keeps its title.
    actionItems.update((items) => items.map((i) => (i.id === item.id ? { ...updated, meetingTitle: item.meetingTitle } : i)));
  } catch (e) {
    showToast(`Failed to toggle item: ${errorText(e)}`, "error");
  }
}

// --- the Home overview's open items ------------------------------------------------------

export const pendingActionItems = writable<ActionItem[]>([]);
export const pendingActionItemsError = writable<string | null>(null);

/** The overview opens: nothing of its last visit shows while the list is read. */
export function enterPendingActionItems(): Promise<void> {
  pendingActionItems.set([]);
  return loadPendingActionItems();
}

export async function loadPendingActionItems(): Promise<void> {
  pendingActionItemsError.set(null);
  try {
    pendingActionItems.set(await api.get_all_action_items("open"));
  } catch (e) {
    pendingActionItems.set([]);
    pendingActionItemsError.set(errorText(e));
  }
}

/** Takes the item off the list at once; a failed tick puts it back in its place. */
export async function markPendingItemDone(item: ActionItem): Promise<void> {
  const order = new Map(get(pendingActionItems).map((i, n) => [i.id, n]));
  pendingActionItems.update((items) => items.filter((i) => i.id !== item.id));
  try {
    await api.toggle_action_item(item.id);
  } catch {
    // Only this item goes back, in its place: another one ticked meanwhile is done in the
    // back end and stays off the list.
    const items = get(pendingActionItems);
    if (!items.some((i) => i.id === item.id)) {
      const place = (i: ActionItem) => order.get(i.id) ?? Number.MAX_SAFE_INTEGER;
      pendingActionItems.set([...items, item].sort((a, b) => place(a) - place(b)));
    }
  }
}
