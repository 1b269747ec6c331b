// The processing-progress listener and the processing pill's cancel: both refresh the
// meeting list once a job ends. The jobs themselves live in processing_jobs.
import { get } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import { log } from "../lib/log";
import type { ProcessingProgress } from "../lib/types";
import { loadMeetings } from "./meetings";
import { cancelAllJobTimers, clearProcessingJob, processingProgress, recordProcessingProgress } from "./processing_jobs";
import { showToast } from "./toasts";

let unlisten: (() => void) | null = null;

export function handleProcessingProgress(payload: ProcessingProgress): void {
  if (recordProcessingProgress(payload)) {
    loadMeetings().catch((e) => log.error("processing", "Failed to refresh meetings after", payload.step, e));
  }
}

/** Subscribes once for the page's life; a second call while subscribed does nothing. */
export function listenProcessingProgress(): void {
  if (unlisten) return;
  unlisten = api.onEvent("processing-progress", handleProcessingProgress);
}

export function stopProcessingProgress(): void {
  cancelAllJobTimers();
  unlisten?.();
  unlisten = null;
}

/** What the pill's cancel stops at a job's step: its transcription, or the recap it writes. */
export function cancelTarget(step: string): "transcription" | "recap" {
  return step === "summarizing" || step === "generating-title" ? "recap" : "transcription";
}

/** The processing pill's cancel ("Cancel transcription", or "Cancel" while the recap is written). */
export async function cancelCurrentJob(): Promise<void> {
  const job = get(processingProgress);
  if (!job || job.step === "failed") {
    clearProcessingJob();
    return;
  }
  const stopped = cancelTarget(job.step) === "recap" ? "Recap cancelled" : "Transcription cancelled";
  try {
    const cancelled = await api.cancel_processing(job.meetingId);
    clearProcessingJob(job.meetingId);
    showToast(Number(cancelled) > 0 ? stopped : "Processing dismissed", "info", 3000);
    await loadMeetings();
  } catch (e) {
    showToast(`Could not cancel transcription: ${errorText(e)}`, "error", 5000);
  }
}
