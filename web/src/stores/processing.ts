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

/** The processing pill's "Cancel transcription". */
export async function cancelCurrentJob(): Promise<void> {
  const job = get(processingProgress);
  if (!job || job.step === "failed") {
    clearProcessingJob();
    return;
  }
  try {
    const cancelled = await api.cancel_processing(job.meetingId);
    clearProcessingJob(job.meetingId);
    showToast(Number(cancelled) > 0 ? "Transcription cancelled" : "Processing dismissed", "info", 3000);
    await loadMeetings();
  } catch (e) {
    showToast(`Could not cancel transcription: ${errorText(e)}`, "error", 5000);
  }
}
