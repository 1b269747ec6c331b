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

/** What a meeting shows for a length nobody could read (an imported file that tells none). */
export const UNKNOWN_DURATION = "Unknown";

/** A meeting's stored length: 0 or absent means none is stored. */
export function hasDuration(secs: number | null | undefined): secs is number {
  return typeof secs === "number" && Number.isFinite(secs) && secs > 0;
}

/**
 * The one rounding of a length to minutes, as the export writes it: to the nearest minute,
 * a half minute to the even one (90 s is 2 minutes, 150 s is 2 as well).
 */
export function wholeMinutes(secs: number): number {
  const x = Math.max(0, secs) / 60;
  const down = Math.floor(x);
  const rest = x - down;
  if (Math.abs(rest - 0.5) < 1e-9) return down % 2 === 0 ? down : down + 1;
  return rest < 0.5 ? down : down + 1;
}

/** A list row's duration: "42s", "12 min", "1h 30m"; a length not stored reads "Unknown". */
export function formatRowDuration(secs: number | null | undefined): string {
  if (!hasDuration(secs)) return UNKNOWN_DURATION;
  if (secs < 60) return `${Math.round(secs)}s`;
  const m = wholeMinutes(secs);
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

/**
 * A total as "{m}m" or "{h}h {m}m", in whole minutes as every other duration of the page
 * and the export count them: a 1:56 meeting is "2m" here, "2 min" in its row and "2 minutes"
 * in its export.
 */
export function formatRecorded(secs: number | null | undefined): string {
  const total = wholeMinutes(Number(secs) || 0);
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

/** The account's last sync as a local date and time; "Never" before the first one. */
export function lastSyncText(text: string | null | undefined): string {
  if (!text) return "Never";
  const d = parseDate(text);
  return d ? formatDateTime(d) : text;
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

export type TimeOfDay = "dawn" | "morning" | "afternoon" | "dusk" | "night";

export function timeOfDay(hour: number): TimeOfDay {
  if (hour >= 5 && hour < 7) return "dawn";
  if (hour >= 7 && hour < 12) return "morning";
  if (hour >= 12 && hour < 17) return "afternoon";
  if (hour >= 17 && hour < 20) return "dusk";
  return "night";
}

export function greetingOf(t: TimeOfDay): string {
  if (t === "dawn" || t === "morning") return "Good morning";
  if (t === "afternoon") return "Good afternoon";
  if (t === "dusk") return "Good evening";
  return "Working late";
}

/** The detail header's day: "Today", "Yesterday", else the short month and day. */
export function metaDay(d: Date, now: Date): string {
  const q = daysAgo(d, now);
  if (q === 0) return "Today";
  if (q === 1) return "Yesterday";
  return formatShortDate(d);
}

/** Numeric hour and two-digit minute in the user's locale. */
export function formatClock(d: Date): string {
  return d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

/** The day view's durations: "{h}h {m}m" from one hour, else "{m} min" (whole units). */
export function formatDayDuration(secs: number | null | undefined): string {
  if (!hasDuration(secs)) return UNKNOWN_DURATION;
  const total = wholeMinutes(secs);
  const h = Math.floor(total / 60);
  const m = total % 60;
  return h > 0 ? `${h}h ${m}m` : `${m} min`;
}

/** First and last day keys of a month (month 0 to 11). */
export function monthBounds(year: number, month: number): { from: string; to: string } {
  return { from: dayKey(new Date(year, month, 1)), to: dayKey(new Date(year, month + 1, 0)) };
}

/**
 * The month grid, Sunday first: null for the empty cells before the first and after the
 * last day; no week after the one that holds the last day.
 */
export function calendarWeeks(year: number, month: number): (number | null)[][] {
  const first = new Date(year, month, 1).getDay();
  const days = new Date(year, month + 1, 0).getDate();
  const cells: (number | null)[] = [];
  for (let i = 0; i < first; i++) cells.push(null);
  for (let d = 1; d <= days; d++) cells.push(d);
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (number | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

/** Now with the month decreased by one, the day kept (overflowing into the next month). */
export function sameDayLastMonth(now: Date): Date {
  const d = new Date(now);
  d.setMonth(d.getMonth() - 1);
  return d;
}

/** The calendar button's text: "Today, Mar 10", "Yesterday, Mar 9", "Fri, Mar 7". */
export function calendarButtonText(date: Date, now: Date): string {
  const q = daysAgo(date, now);
  const short = formatShortDate(date);
  if (q === 0) return `Today, ${short}`;
  if (q === 1) return `Yesterday, ${short}`;
  return `${date.toLocaleDateString(undefined, { weekday: "short" })}, ${short}`;
}

/** Local midnight of a YYYY-MM-DD text (10 characters), else the date and time it names. */
export function parseDueDate(text: string): Date | null {
  if (text.length === 10) {
    const [y, m, d] = text.split("-").map(Number);
    if (!Number.isInteger(y) || !Number.isInteger(m) || !Number.isInteger(d)) return null;
    const date = new Date(y, m - 1, d);
    return Number.isNaN(date.getTime()) ? null : date;
  }
  return parseDate(text);
}
