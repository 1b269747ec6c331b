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

/** One paragraph of a speaker's turn: whole sentences of one or more stored segments. */
export interface TranscriptParagraph {
  /** Its place among all the transcript's paragraphs. */
  index: number;
  startSecs: number;
  text: string;
}

/** The sentences of one speaker in a row, as paragraphs. */
export interface TranscriptTurn {
  speakerLabel: string;
  startSecs: number;
  paragraphs: TranscriptParagraph[];
}

/** A paragraph ends at the first sentence end after this many seconds: paragraphs run 30 to
 *  60 s unless one sentence is longer. */
export const PARAGRAPH_SECS = 30;
/** A silence between two segments this long or longer begins a new paragraph. */
export const PARAGRAPH_PAUSE_SECS = 2;

/** A sentence ends at its marks and closing quotes, where a space or the text's end follows
 *  (so "3.5" and "e.g." inside a word run on). */
const SENTENCE_END = /[.!?…]+["'”’)\]]*(?:\s+|$)/gu;

/** The sentences of `text`, in order, every character kept. */
export function sentences(text: string): string[] {
  const out: string[] = [];
  let from = 0;
  for (const m of text.matchAll(SENTENCE_END)) {
    const end = m.index + m[0].length;
    out.push(text.slice(from, end));
    from = end;
  }
  out.push(text.slice(from));
  return out.filter((s) => s.trim() !== "");
}

/**
 * The transcript shown as a reader reads it: the segments of one speaker in a row form a
 * turn, and a turn is cut into paragraphs at sentence ends, a new one at a pause between
 * segments or once a paragraph has run for 30 s. A sentence inside a long segment is placed in time by its share of the segment's
 * text. The stored segments are left as they are.
 */
export function transcriptTurns(segments: TranscriptSegment[]): TranscriptTurn[] {
  const turns: TranscriptTurn[] = [];
  let index = 0;
  let paragraph: TranscriptParagraph | null = null;
  let previousEnd = -Infinity;
  for (const seg of segments) {
    let turn = turns.at(-1);
    if (!turn || turn.speakerLabel !== seg.speakerLabel) {
      turn = { speakerLabel: seg.speakerLabel, startSecs: seg.startSecs, paragraphs: [] };
      turns.push(turn);
      paragraph = null;
    }
    if (seg.startSecs - previousEnd >= PARAGRAPH_PAUSE_SECS) paragraph = null;
    previousEnd = seg.endSecs;
    const parts = sentences(seg.text);
    const total = parts.reduce((n, s) => n + s.length, 0) || 1;
    const span = Math.max(0, seg.endSecs - seg.startSecs);
    let before = 0;
    for (const sentence of parts) {
      const at = seg.startSecs + (span * before) / total;
      before += sentence.length;
      if (paragraph && at - paragraph.startSecs >= PARAGRAPH_SECS) paragraph = null;
      if (!paragraph) {
        paragraph = { index: index++, startSecs: at, text: "" };
        turn.paragraphs.push(paragraph);
      }
      paragraph.text += paragraph.text === "" || /\s$/.test(paragraph.text) ? sentence.trimStart() : ` ${sentence.trimStart()}`;
    }
  }
  for (const t of turns) for (const p of t.paragraphs) p.text = p.text.trim();
  return turns.filter((t) => t.paragraphs.length > 0);
}

/** The paragraph under the play position (its index), or -1 before the first. */
export function activeParagraphIndex(turns: TranscriptTurn[], position: number): number {
  if (!(position > 0)) return -1;
  let found = -1;
  for (const t of turns) for (const p of t.paragraphs) if (p.startSecs <= position) found = p.index;
  return found;
}
