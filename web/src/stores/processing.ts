// Processing jobs: the latest "processing-progress" payload of each meeting being processed,
// with the timers that drop a job after its last event.
import { derived, get, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import { log } from "../lib/log";
import type { ProcessingProgress } from "../lib/types";
import { loadMeetings } from "./meetings";
import { showToast } from "./toasts";

export const DONE_REMOVAL_MS = 2000;
export const FAILED_REMOVAL_MS = 4000;
export const SAFETY_TIMEOUT_MS = 600_000;

export const processingJobs = writable<Map<number, ProcessingProgress>>(new Map());
export const activeJobCount = derived(processingJobs, (jobs) => jobs.size);
export const isProcessing = derived(processingJobs, (jobs) => jobs.size > 0);
/** The job that entered the map last (a meeting's newer payload keeps its place). */
export const processingProgress = derived(processingJobs, (jobs) => {
  let last: ProcessingProgress | null = null;
  for (const job of jobs.values()) last = job;
  return last;
});

const removalTimers = new Map<number, ReturnType<typeof setTimeout>>();
const safetyTimers = new Map<number, ReturnType<typeof setTimeout>>();
let unlisten: (() => void) | null = null;

function setJob(meetingId: number, payload: ProcessingProgress): void {
  processingJobs.update((jobs) => new Map(jobs).set(meetingId, payload));
}

function removeJob(meetingId: number): void {
  processingJobs.update((jobs) => {
    if (!jobs.has(meetingId)) return jobs;
    const next = new Map(jobs);
    next.delete(meetingId);
    return next;
  });
}

function cancelTimer(timers: Map<number, ReturnType<typeof setTimeout>>, meetingId: number): void {
  const t = timers.get(meetingId);
  if (t !== undefined) clearTimeout(t);
  timers.delete(meetingId);
}

function cancelAllTimers(): void {
  for (const t of removalTimers.values()) clearTimeout(t);
  for (const t of safetyTimers.values()) clearTimeout(t);
  removalTimers.clear();
  safetyTimers.clear();
}

export function handleProcessingProgress(payload: ProcessingProgress): void {
  const { meetingId, step } = payload;
  setJob(meetingId, payload);
  if (step === "done" || step === "failed") {
    cancelTimer(safetyTimers, meetingId);
    cancelTimer(removalTimers, meetingId);
    removalTimers.set(
      meetingId,
      setTimeout(
        () => {
          removalTimers.delete(meetingId);
          removeJob(meetingId);
        },
        step === "failed" ? FAILED_REMOVAL_MS : DONE_REMOVAL_MS,
      ),
    );
    loadMeetings().catch((e) => log.error("processing", "Failed to refresh meetings after", step, e));
    return;
  }
  cancelTimer(safetyTimers, meetingId);
  safetyTimers.set(
    meetingId,
    setTimeout(() => {
      safetyTimers.delete(meetingId);
      removeJob(meetingId);
      console.warn(`[processing] Safety timeout for meeting ${meetingId} — clearing`);
    }, SAFETY_TIMEOUT_MS),
  );
}

/** Subscribes once for the page's life; a second call while subscribed does nothing. */
export function listenProcessingProgress(): void {
  if (unlisten) return;
  unlisten = api.onEvent("processing-progress", handleProcessingProgress);
}

export function stopProcessingProgress(): void {
  cancelAllTimers();
  unlisten?.();
  unlisten = null;
}

/** Drops one meeting's job and its timers, or every job without a meeting id. */
export function clearProcessingJob(meetingId?: number | null): void {
  if (meetingId === undefined || meetingId === null) {
    cancelAllTimers();
    processingJobs.set(new Map());
    return;
  }
  cancelTimer(removalTimers, meetingId);
  cancelTimer(safetyTimers, meetingId);
  removeJob(meetingId);
}

export function jobFor(meetingId: number): ProcessingProgress | undefined {
  return get(processingJobs).get(meetingId);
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
