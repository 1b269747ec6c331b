// The failure texts the page recognises in the back end's answers, and what it says for
// them. Plain text functions: views may use them without going through the command layer.
import { PRODUCT_NAME } from "./product";
import type { Transcript } from "./types";

export { errorText } from "./bridge";

export const missingWhisperModelErrors = [
  "no whisper model found",
  "whisper model file not found",
  "transcription unavailable: no whisper model downloaded",
] as const;

export const missingLocalModelErrors = ["local llm model not found", "llama-cli not found", "local ai summary failed"] as const;

function containsAny(text: string | null | undefined, fragments: readonly string[]): boolean {
  const lower = (text ?? "").toLowerCase();
  return fragments.some((f) => lower.includes(f));
}

export function isMissingWhisperModelError(text: string | null | undefined): boolean {
  return containsAny(text, missingWhisperModelErrors);
}

export function isMissingLocalModelError(text: string | null | undefined): boolean {
  return containsAny(text, missingLocalModelErrors);
}

/** Transcription failed because the speech recogniser program is absent (the model may
 *  well be there): neither the audio nor the model is at fault. */
export function isMissingRecogniserError(text: string | null | undefined): boolean {
  return containsAny(text, ["whisper-cli not found"]);
}

/** What the page says when the speech recogniser is missing. */
export const MISSING_RECOGNISER_TEXT =
  `The speech recogniser (whisper-cli) is not installed, so the recording could not be transcribed. Your audio is safe — run scripts/setup, which builds it as the README describes, or copy whisper-cli into the bin folder of ${PRODUCT_NAME}'s data folder, then Retry.`;

/** The local recap failed because the engine program is absent, not the model. */
export function isMissingLocalEngineError(text: string | null | undefined): boolean {
  return containsAny(text, ["llama-cli not found"]);
}

/** What the page says when the local engine is missing (the model may well be there). */
export const MISSING_LOCAL_ENGINE_TEXT =
  `The local AI engine (llama-cli) is missing. Place llama-cli in the bin folder of ${PRODUCT_NAME}'s data folder or on your PATH, or switch Summary Mode to Cloud AI or Rule-Based.`;

/** The answer of a run the user called off with cancel_processing: no failure, the meeting
 *  has what it had before the run. */
export const PROCESSING_CANCELLED_TEXT = "Processing was cancelled.";

export function isCancelledRun(text: string): boolean {
  return text === PROCESSING_CANCELLED_TEXT;
}

/** start_capture while a session runs (tested case-sensitively). */
export function isAlreadyActive(text: string): boolean {
  return text.includes("already active");
}

/** stop_capture when no session runs (tested case-sensitively). */
export function isAlreadyStopped(text: string): boolean {
  return text.includes("already_stopped");
}

export function isTranscriptUnavailable(
  transcript: Pick<Transcript, "source" | "content"> | null | undefined,
  errorMsg?: string | null,
): boolean {
  if (transcript && transcript.source === "none") return true;
  if (transcript && isMissingWhisperModelError(transcript.content)) return true;
  return isMissingWhisperModelError(errorMsg);
}
