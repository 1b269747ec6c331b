// The Action Items page's urgency buckets and filter.
import { parseDueDate, sameLocalDay } from "./dates";
import type { ActionItem } from "./types";

export const ACTION_BUCKETS = ["Overdue", "Today", "Upcoming", "No due date", "Completed"] as const;
export type ActionBucket = (typeof ACTION_BUCKETS)[number];

export function actionBucket(item: Pick<ActionItem, "status" | "dueDate">, now: Date): ActionBucket {
  if (item.status === "done") return "Completed";
  if (!item.dueDate) return "No due date";
  const due = parseDueDate(item.dueDate);
  if (!due) return "Upcoming";
  if (sameLocalDay(due, now)) return "Today";
  const dueDay = new Date(due.getFullYear(), due.getMonth(), due.getDate()).getTime();
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  return dueDay < today ? "Overdue" : "Upcoming";
}

export type ActionFilter = "open" | "done" | "all";

export function filterActionItems<T extends Pick<ActionItem, "status">>(items: T[], filter: ActionFilter): T[] {
  if (filter === "open") return items.filter((i) => i.status !== "done");
  if (filter === "done") return items.filter((i) => i.status === "done");
  return items;
}

export function groupActionItems<T extends Pick<ActionItem, "status" | "dueDate">>(
  items: T[],
  now: Date,
): { bucket: ActionBucket; items: T[] }[] {
  return ACTION_BUCKETS.map((bucket) => ({ bucket, items: items.filter((i) => actionBucket(i, now) === bucket) })).filter(
    (g) => g.items.length > 0,
  );
}
