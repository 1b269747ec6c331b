// Processing jobs: the latest "processing-progress" payload of each meeting being processed,
// with the timers that drop a job after its last event. The meeting list's operations and
// the progress listener both use it, so it imports neither.
import { derived, get, writable } from "svelte/store";
import type { ProcessingProgress } from "../lib/types";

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

export function cancelAllJobTimers(): void {
  for (const t of removalTimers.values()) clearTimeout(t);
  for (const t of safetyTimers.values()) clearTimeout(t);
  removalTimers.clear();
  safetyTimers.clear();
}

/** A run's last step when the user cancelled it: the job ends at once, nothing to show. */
export const CANCELLED_STEP = "cancelled";

/**
 * Stores a payload and arms its timer; answers whether the job has finished (done, failed,
 * or cancelled, which drops the job at once).
 */
export function recordProcessingProgress(payload: ProcessingProgress): boolean {
  const { meetingId, step } = payload;
  if (step === CANCELLED_STEP) {
    clearProcessingJob(meetingId);
    return true;
  }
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
    return true;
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
  return false;
}

/** Drops one meeting's job and its timers, or every job without a meeting id. */
export function clearProcessingJob(meetingId?: number | null): void {
  if (meetingId === undefined || meetingId === null) {
    cancelAllJobTimers();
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
