// Dates, days and durations as the views show them, in the user's local time zone.

const DAY_MS = 86_400_000;
export const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
export const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

export function parseDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function localMidnight(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** Whole days from the date's local day to today's (today minus that day), rounded. */
export function daysAgo(date: Date, now: Date): number {
  return Math.round((localMidnight(now).getTime() - localMidnight(date).getTime()) / DAY_MS);
}

export function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** The local date as YYYY-MM-DD. */
export function dayKey(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** A list row's duration: "42s", "12 min", "1h 30m"; an absent duration reads "0s". */
export function formatRowDuration(secs: number | null | undefined): string {
  if (secs === null || secs === undefined || !Number.isFinite(secs)) return "0s";
  if (secs < 60) return `${Math.round(secs)}s`;
  const m = Math.floor(secs / 60);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/**
 * A total as "{m}m" or "{h}h {m}m". The total minutes are rounded first, so 3,570 s is
 * "1h" rather than "60m", and 7,170 s "2h".
 */
export function formatRecorded(secs: number | null | undefined): string {
  const total = Math.round(Math.max(0, Number(secs) || 0) / 60);
  const h = Math.floor(total / 60);
  const m = total % 60;
  if (h === 0) return `${m}m`;
  return m === 0 ? `${h}h` : `${h}h ${m}m`;
}

/** Two-digit hour and minute in the user's locale. */
export function formatTime(d: Date): string {
  return d.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
}

export function formatShortDate(d: Date): string {
  return d.toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export function formatLongDate(d: Date): string {
  return d.toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric" });
}

export function formatDateTime(d: Date): string {
  return d.toLocaleString();
}

export interface Bucket {
  key: string;
  label: string;
  order: number;
}

/** The sidebar list's bucket of a meeting that started at `start`. */
export function bucketOf(start: Date, now: Date): Bucket {
  const q = daysAgo(start, now);
  if (q <= 0) return { key: "today", label: "Today", order: 0 };
  if (q === 1) return { key: "yesterday", label: "Yesterday", order: 1 };
  if (q <= 6) return { key: `day-${q}`, label: WEEKDAYS[start.getDay()], order: 1 + q };
  if (q <= 13) return { key: "prev-week", label: "Previous Week", order: 100 };
  if (start.getFullYear() === now.getFullYear() && start.getMonth() === now.getMonth())
    return { key: "month", label: "This Month", order: 200 };
  return { key: "older", label: "Older", order: 300 };
}

/** The Meetings page's day label. */
export function dayLabel(start: Date, now: Date): string {
  const q = daysAgo(start, now);
  if (q === 0) return "Today";
  if (q === 1) return "Yesterday";
  if (q >= 2 && q <= 6) return start.toLocaleDateString(undefined, { weekday: "long" });
  return start.toLocaleDateString(undefined, { month: "long", day: "numeric" });
}

export interface BucketGroup<T> extends Bucket {
  meetings: T[];
}

/** Rows in their buckets, buckets by ascending order, rows in list order. */
export function groupByBucket<T extends { startedAt: string }>(list: T[], now: Date): BucketGroup<T>[] {
  const groups = new Map<string, BucketGroup<T>>();
  for (const m of list) {
    const b = bucketOf(parseDate(m.startedAt) ?? now, now);
    if (!groups.has(b.key)) groups.set(b.key, { ...b, meetings: [] });
    groups.get(b.key)!.meetings.push(m);
  }
  return [...groups.values()].sort((a, b) => a.order - b.order);
}

export interface DayGroup<T> {
  label: string;
  meetings: T[];
}

/** Consecutive rows with one day label form one group. */
export function groupByDayLabel<T extends { startedAt: string }>(list: T[], now: Date): DayGroup<T>[] {
  const groups: DayGroup<T>[] = [];
  for (const m of list) {
    const start = parseDate(m.startedAt);
    const label = start ? dayLabel(start, now) : "";
    const last = groups[groups.length - 1];
    if (last && last.label === label) last.meetings.push(m);
    else groups.push({ label, meetings: [m] });
  }
  return groups;
}
