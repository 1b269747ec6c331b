// What the meeting detail view derives from a meeting: the next step, the explanation of
// its error, the notices of a missing part, of a rejected re-run and of a recap the rules
// made in place of the chosen model, the copied notes, the
// export file name, the speaker colours.
import { MISSING_RECOGNISER_TEXT, missingWhisperModelErrors } from "./failures";
import { formatDateTime, parseDate } from "./dates";
import type { MeetingDetail, TranscriptSegment } from "./types";

export type NextStep = "process" | "retry" | "generate-summary" | null;

/**
 * Whether the meeting has a transcript of its speech. The placeholder stored when no speech
 * model was there (source "none") only says why there is none: the next step is processing
 * again, never a recap of that sentence.
 */
export function hasTranscript(m: Pick<MeetingDetail, "transcript">): boolean {
  return !!m.transcript && m.transcript.source !== "none";
}

/**
 * Whether the meeting's recording is gone from the disk (deleted after processing, by the
 * retention or by hand), as the back end found it when it read the meeting. Nothing that
 * needs the audio (Process, Retry, Re-process, Re-transcribe, the player) can run then.
 */
export function audioGone(m: Partial<Pick<MeetingDetail, "audioAvailable">>): boolean {
  return m.audioAvailable === false;
}

/** What the page says of a meeting without a transcript whose recording is gone. */
export const RECORDING_GONE_TEXT = "The recording of this meeting is no longer on disk, so it cannot be processed.";

/** What the page says of a meeting whose recording is gone, in place of any run to start. */
export function audioGoneNotice(m: Pick<MeetingDetail, "transcript">): string {
  return hasTranscript(m)
    ? "The audio of this meeting was deleted after processing, so it cannot be processed or transcribed again. The transcript stays as it is."
    : RECORDING_GONE_TEXT;
}

/**
 * What the meeting's main button does. A transcript the quality gate rejected is no
 * ground for a recap: what fixes it is a new run (Retry, or Re-transcribe in its banner),
 * which needs the recording.
 */
export function nextStep(
  m: Pick<MeetingDetail, "transcript" | "recap" | "status"> & Partial<Pick<MeetingDetail, "audioAvailable">>,
): NextStep {
  if (m.status === "transcription-failed") return audioGone(m) ? null : "retry";
  if (!hasTranscript(m)) return audioGone(m) ? null : "process";
  if (!m.recap) return "generate-summary";
  return null;
}

export const LANGUAGES: [string, string][] = [
  ["en", "English"],
  ["hi", "Hindi"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["de", "German"],
  ["nl", "Dutch"],
  ["pt", "Portuguese"],
  ["it", "Italian"],
  ["ar", "Arabic"],
  ["ja", "Japanese"],
  ["ko", "Korean"],
  ["zh", "Chinese"],
];

export const SPEAKER_PALETTE = ["#818cf8", "#22d3ee", "#f59e0b", "#34d399", "#f472b6", "#60a5fa", "#fb923c", "#a3e635"];

/** Colours by speaker label, in order of first appearance, cycling through the palette. */
export function speakerColorMap(segments: Pick<TranscriptSegment, "speakerLabel">[] | null | undefined): Map<string, string> {
  const map = new Map<string, string>();
  for (const s of segments ?? []) {
    if (!map.has(s.speakerLabel)) map.set(s.speakerLabel, SPEAKER_PALETTE[map.size % SPEAKER_PALETTE.length]);
  }
  return map;
}

const ENGLISH_ONLY_REASON = "the installed speech model (";

/** The refusal's own reason (it names the model to get and where it goes), from its start. */
function englishOnlyReason(text: string): string {
  const from = text.toLowerCase().indexOf(ENGLISH_ONLY_REASON);
  const reason = text.slice(from).trim();
  return /[.!?]$/.test(reason) ? reason : `${reason}.`;
}

/**
 * A cloud service's refusal in its own words, once: "… API returned 401 Unauthorized: Invalid
 * API Key" reads "The AI service answered 401 Unauthorized: Invalid API Key." (the text up to a
 * notice's closing "); " when it stands inside one).
 */
function serviceRefusal(text: string): string {
  const found = / returned (\d{3} [^:]*): (.+?)(?:\); |\)?$)/s.exec(text);
  if (!found) return "The AI service refused the request.";
  const reason = found[2].trim();
  return `The AI service answered ${found[1]}: ${/[.!?]$/.test(reason) ? reason : `${reason}.`}`;
}

/** A rule's sentence: fixed, or made from the error text. */
type Explanation = string | ((text: string) => string);

const ERROR_RULES: [readonly string[], Explanation][] = [
  // Before the engine rule below: a missing recogniser or model is no fault of the audio.
  [["whisper-cli not found"], MISSING_RECOGNISER_TEXT],
  [["understands english only"], englishOnlyReason],
  [
    missingWhisperModelErrors,
    "No speech model is installed yet, so the recording could not be transcribed. Your audio is safe — download a model in Settings > Transcription, then Retry.",
  ],
  // Before the rules below that read words of the service's own sentence as ours.
  [[" returned 4", " returned 5"], serviceRefusal],
  [
    ["interrupted", "app restart"],
    "Processing was interrupted (the app was closed before transcription finished). Your audio is safe — Retry to try again.",
  ],
  [["sign in"], "Cloud AI features require a signed-in account."],
  [
    ["punctuation-only segments", "punctuation spam"],
    "The recording was mostly silent or unclear — the transcription engine produced only punctuation. Try a different microphone, check the audio input, or re-record.",
  ],
  [
    ["repeated segment", "phrase loop", "repetition"],
    "The transcription engine got stuck repeating the same phrase — usually caused by silence, background noise, or music. Try a quieter environment or check your microphone.",
  ],
  [
    ["unicode garbage", "devanagari", "non-latin"],
    "The audio was detected as a different language than expected, producing garbled text. Set the correct language in Settings and Retry.",
  ],
  [
    ["filler", "[music", "[applause", "blank_audio"],
    "The transcription engine detected mostly music, applause, or silence — no clear speech was captured. Try a different audio source or re-record.",
  ],
  [["empty", "too short", "trivial"], "The transcript was too short to be useful — likely a very brief or silent recording."],
  [
    ["quality score"],
    "The transcription quality was too low to generate a reliable summary. This usually means the audio was silent, muffled, or in the wrong language.",
  ],
  [["network", "timeout", "connection", "dns"], "A network problem interrupted cloud processing. Check your connection and Retry."],
  [
    ["whisper", "transcription"],
    "The transcription engine failed to process the audio. Retry — if it persists, the audio file may be corrupted.",
  ],
];

/** A sentence that explains a meeting's error text, or null. */
export function describeMeetingError(text: string | null | undefined): string | null {
  if (!text) return null;
  const lower = text.toLowerCase();
  for (const [fragments, sentence] of ERROR_RULES) {
    if (fragments.some((f) => lower.includes(f))) return typeof sentence === "string" ? sentence : sentence(text);
  }
  return null;
}

const MISSING_PART = "Part of the recording is missing from the transcript: ";

/**
 * The notice of a transcript with a hole ("Part of the recording is missing from the
 * transcript: 5:00–9:00."), wherever it stands in the meeting's message; null without one.
 */
export function missingPartNotice(text: string | null | undefined): string | null {
  const from = text?.indexOf(MISSING_PART) ?? -1;
  if (!text || from < 0) return null;
  const end = text.indexOf(".", from + MISSING_PART.length);
  return end < 0 ? `${text.slice(from).trim()}.` : text.slice(from, end + 1);
}

const REJECTED_RUN = "The new transcript was rejected, so the earlier transcript and recap are kept.";

/**
 * The notice of a re-run whose new transcript the quality gate rejected while the earlier
 * one was kept, with the gate's reason ("… are kept. Quality score 0.12: …"): the last such
 * notice in the meeting's message, to its end; null without one.
 */
export function rejectedRunNotice(text: string | null | undefined): string | null {
  const from = text?.lastIndexOf(REJECTED_RUN) ?? -1;
  if (!text || from < 0) return null;
  return text.slice(from).trim();
}

const RUN_NOTICES = ["The re-run failed: ", "The recap could not be stored: "];

/**
 * The notices a run left about itself in the meeting's message, each a paragraph of its own:
 * a re-run that failed while the earlier transcript was kept ("The re-run failed: … The
 * earlier transcript and recap are kept."), a recap that was made but not stored ("The recap
 * could not be stored: …"). Empty without any.
 */
export function runNotices(text: string | null | undefined): string[] {
  if (!text) return [];
  return text
    .split("\n\n")
    .map((p) => p.trim())
    .filter((p) => RUN_NOTICES.some((n) => p.startsWith(n)));
}

/**
 * A run's notice as the banner says it: a failed re-run's cause in the plain sentence the
 * failure toast uses (never the engine's own text, with its exit code), then what was kept.
 */
export function plainRunNotice(notice: string): string {
  if (!notice.startsWith(RUN_NOTICES[0])) return notice;
  const plain = describeMeetingError(notice);
  if (!plain) return notice;
  const kept = notice.lastIndexOf(" The earlier ");
  return `The re-run failed. ${plain}${kept >= 0 ? notice.slice(kept) : ""}`;
}

/** The notice of a recap the store did not take, or null. */
export function recapNotStoredNotice(text: string | null | undefined): string | null {
  return runNotices(text).find((p) => p.startsWith(RUN_NOTICES[1])) ?? null;
}

const RULES_NOTICE = /The (local|cloud) model could not write the recap \((.*?)\); these notes were made by rules instead\./s;

export interface RulesFallback {
  /** The notice as the meeting's message holds it. */
  sentence: string;
  /** The model the user chose, which could not write the recap. */
  engine: "local" | "cloud";
  /** Why it could not. */
  reason: string;
}

/**
 * The notice of a recap that the rules made because the chosen model could not ("The local
 * model could not write the recap (…); these notes were made by rules instead."), wherever
 * it stands in the meeting's message; null without one.
 */
export function rulesFallbackNotice(text: string | null | undefined): RulesFallback | null {
  const m = text ? RULES_NOTICE.exec(text) : null;
  return m ? { sentence: m[0], engine: m[1] as "local" | "cloud", reason: m[2] } : null;
}

const DIARIZATION_NOTICE =
  /Speaker diarization by OpenAI (?:could not run \(.*?\)|was not used: .*?); the transcript keeps its earlier speaker labels\./;

/**
 * The notice of a cloud speaker diarisation that was asked for but could not run or was
 * not kept, with why ("Speaker diarization by OpenAI could not run (…); the transcript
 * keeps its earlier speaker labels."), wherever it stands in the meeting's message; null
 * without one.
 */
export function diarizationNotice(text: string | null | undefined): string | null {
  const m = text ? DIARIZATION_NOTICE.exec(text) : null;
  return m ? m[0] : null;
}

export function personaHeading(persona: string | null | undefined): string {
  switch (persona) {
    case "Sales":
      return "Deal Signals";
    case "Engineering":
      return "Tech Details";
    case "Product":
      return "Product Insights";
    case "Customer Success":
      return "Customer Signals";
    default:
      return "Insights";
  }
}

function parsedArray(text: string | null | undefined): unknown[] | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

/** The summary tab's insights: the array's entries that are non-empty texts. */
export function personaInsightEntries(text: string | null | undefined): string[] {
  return (parsedArray(text) ?? []).filter((e): e is string => typeof e === "string" && e !== "");
}

/** The meeting's notes as Markdown, as "Copy notes" puts them on the clipboard. */
export function notesMarkdown(m: MeetingDetail): string {
  const lines: string[] = [`# ${m.title}`];
  const start = parseDate(m.startedAt);
  lines.push(`*${start ? formatDateTime(start) : m.startedAt}*`);
  const r = m.recap;
  const section = (heading: string, items: string[]) => {
    lines.push("", `## ${heading}`, ...items);
  };
  if (r?.summary) section("Summary", [r.summary]);
  if (r?.keyPoints?.length)
    section(
      "Key Points",
      r.keyPoints.map((p) => `- ${p}`),
    );
  if (r?.actionItems?.length) {
    section(
      "Action Items",
      r.actionItems.map((i) => `- ${i}`),
    );
  } else if (m.actionItems?.length) {
    section(
      "Action Items",
      m.actionItems.map((i) => {
        let line = `- [${i.status === "done" ? "x" : " "}] ${i.text}`;
        if (i.owner) line += ` @${i.owner}`;
        if (i.dueDate) line += ` (due ${i.dueDate})`;
        return line;
      }),
    );
  }
  if (r?.decisions?.length)
    section(
      "Decisions",
      r.decisions.map((d) => `- ${d}`),
    );
  if (r?.openQuestions?.length)
    section(
      "Open Questions",
      r.openQuestions.map((q) => `- ${q}`),
    );
  const insights = parsedArray(r?.personaInsights);
  if (insights && insights.length > 0)
    section(
      personaHeading(r?.persona),
      insights.map((e) => `- ${String(e)}`),
    );
  return lines.join("\n");
}

/** The export dialog's default name: the title's ASCII letters, digits and spaces, trimmed. */
export function exportFileName(title: string): string {
  const kept = title.replace(/[^A-Za-z0-9 ]/g, "").trim();
  return `${kept || "meeting"}.md`;
}
