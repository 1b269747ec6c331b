// The Insights page's figures, computed from the meeting list and the action items.
import { localMidnight, parseDate, sameLocalDay } from "./dates";
import type { ActionItem, MeetingSummary } from "./types";

/** The meetings' total length; the page shows it in whole minutes as every duration. */
export function secondsInMeetings(meetings: Pick<MeetingSummary, "durationSecs">[]): number {
  return meetings.reduce((sum, m) => sum + (Number(m.durationSecs) || 0), 0);
}

export function hoursInMeetings(meetings: Pick<MeetingSummary, "durationSecs">[]): number {
  return Math.round((secondsInMeetings(meetings) / 3600) * 10) / 10;
}

export function donePercent(items: Pick<ActionItem, "status">[]): number {
  if (items.length === 0) return 0;
  return Math.round((items.filter((i) => i.status === "done").length / items.length) * 100);
}

export interface DayBar {
  label: string;
  count: number;
  height: number;
}

/** Seven local days from six days ago to today, with each day's meeting count. */
export function weekBars(meetings: Pick<MeetingSummary, "startedAt">[], now: Date): DayBar[] {
  const today = localMidnight(now);
  const days = Array.from({ length: 7 }, (_, i) => new Date(today.getFullYear(), today.getMonth(), today.getDate() - 6 + i));
  const counts = days.map(
    (day) =>
      meetings.filter((m) => {
        const s = parseDate(m.startedAt);
        return s !== null && sameLocalDay(s, day);
      }).length,
  );
  const max = Math.max(1, ...counts);
  return days.map((day, i) => ({
    label: day.toLocaleDateString(undefined, { weekday: "short" }),
    count: counts[i],
    height: counts[i] / max,
  }));
}
