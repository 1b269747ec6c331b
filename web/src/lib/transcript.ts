// The transcript tab's and the player's rules: source tags, copied text, times, the active
// segment, the talk-time legend and the speaker picker's matching.
import type { Speaker, Transcript, TranscriptSegment } from "./types";

export interface SourceTag {
  text: string;
  style: "ai" | "local" | "warning";
}

const MODEL_LABELS: Record<string, string> = {
  baseen: "Base (English)",
  small: "Small (Multilingual)",
  medium: "Medium",
};

export function sourceTag(t: Pick<Transcript, "source" | "isPolished">): SourceTag {
  let source = t.source || "whisper-local";
  const polished = t.isPolished === true || source.includes("+polish");
  source = source.replace("+polish", "");
  let tag: SourceTag;
  if (source === "whisper-api") tag = { text: "OpenAI Whisper", style: "ai" };
  else if (source.startsWith("whisper-local:")) {
    const model = source.split(":")[1] || "unknown";
    tag = { text: `Local · ${MODEL_LABELS[model] ?? model}`, style: "local" };
  } else if (source === "none") tag = { text: "Unavailable", style: "warning" };
  else tag = { text: "Local Whisper", style: "local" };
  if (polished) tag = { text: `${tag.text} · AI polished`, style: "ai" };
  return tag;
}

const two = (n: number) => String(n).padStart(2, "0");

/** mm:ss with at least two minute digits. */
export function formatStamp(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

/** m:ss; from one hour on h:mm:ss (a long meeting reads 2:00:00, not 120:00); a value
 *  that is not finite reads 0:00. */
export function formatPlayerTime(secs: number): string {
  if (!Number.isFinite(secs) || secs < 0) return "0:00";
  const s = Math.floor(secs);
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function transcriptCopyText(segments: TranscriptSegment[]): string {
  return segments.map((s) => `[${formatStamp(s.startSecs)}] ${s.speakerLabel}: ${s.text}`).join("\n");
}

/** Index of the segment under the play position, or -1. */
export function activeSegmentIndex(segments: Pick<TranscriptSegment, "startSecs" | "endSecs">[], position: number): number {
  if (!(position > 0)) return -1;
  for (let i = segments.length - 1; i >= 0; i--) {
    if (segments[i].startSecs <= position && position < segments[i].endSecs) return i;
  }
  for (let i = segments.length - 1; i >= 0; i--) {
    if (segments[i].startSecs <= position) return i;
  }
  return -1;
}

export interface TalkTime {
  label: string;
  secs: number;
  percent: number;
}

export function talkTimes(segments: Pick<TranscriptSegment, "startSecs" | "endSecs" | "speakerLabel">[]): TalkTime[] {
  const by = new Map<string, number>();
  let total = 0;
  for (const s of segments) {
    const d = s.endSecs - s.startSecs;
    by.set(s.speakerLabel, (by.get(s.speakerLabel) ?? 0) + d);
    total += d;
  }
  return [...by.entries()]
    .map(([label, secs]) => ({ label, secs, percent: total > 0 ? Math.round((secs / total) * 100) : 0 }))
    .sort((a, b) => b.secs - a.secs);
}

export interface PickerState {
  matches: Speaker[];
  exact: Speaker | null;
  creatable: boolean;
}

export function pickerState(speakers: Speaker[], query: string): PickerState {
  const q = query.trim().toLowerCase();
  const matches = q === "" ? speakers : speakers.filter((s) => s.name.toLowerCase().includes(q));
  const exact = matches.length === 1 && matches[0].name.toLowerCase() === q ? matches[0] : null;
  const creatable = q !== "" && !speakers.some((s) => s.name.toLowerCase() === q);
  return { matches, exact, creatable };
}

export type PickerAction = { kind: "select"; speaker: Speaker } | { kind: "create"; name: string } | { kind: "none" };

/** What Enter does in the picker. */
export function pickerEnter(speakers: Speaker[], query: string): PickerAction {
  const st = pickerState(speakers, query);
  if (st.exact) return { kind: "select", speaker: st.exact };
  if (st.creatable) return { kind: "create", name: query.trim() };
  if (st.matches.length === 1) return { kind: "select", speaker: st.matches[0] };
  return { kind: "none" };
}
