import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";

const progress = (meetingId: number, step: string, stepNumber = 1) => ({
  meetingId,
  step,
  stepNumber,
  totalSteps: 5,
  message: `${step} ${meetingId}`,
});

describe("stores: toasts", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("keeps the newest three and removes each after its timeout; 0 stays until dismissed", async () => {
    const { stores } = await freshPage();
    stores.showToast("one", "info", 1000);
    stores.showToast("two");
    stores.showToast("three", "error", 5000);
    stores.showToast("four", "success", 0);
    expect(get(stores.toasts).map((t) => t.message)).toEqual(["two", "three", "four"]);
    vi.advanceTimersByTime(1000); // the dropped toast's timer finds nothing
    expect(get(stores.toasts)).toHaveLength(3);
    vi.advanceTimersByTime(2000);
    expect(get(stores.toasts).map((t) => [t.message, t.type])).toEqual([
      ["three", "error"],
      ["four", "success"],
    ]);
    vi.advanceTimersByTime(60_000);
    const left = get(stores.toasts);
    expect(left.map((t) => t.message)).toEqual(["four"]);
    stores.dismissToast(left[0].id);
    stores.dismissToast(left[0].id);
    expect(get(stores.toasts)).toEqual([]);
  });
});

describe("stores: processing jobs", () => {
  let page: Page;
  beforeEach(async () => {
    vi.useFakeTimers();
    page = await freshPage();
    page.transport.on("list_meetings", []);
    page.stores.listenProcessingProgress();
    page.stores.listenProcessingProgress();
  });
  afterEach(() => vi.useRealTimers());

  const emit = (p: ReturnType<typeof progress>) => page.transport.emit("processing-progress", p);

  it("subscribes once and shows the job that started last, even when another reported later", () => {
    expect(page.transport.listenerCount("processing-progress")).toBe(1);
    emit(progress(1, "transcribing"));
    emit(progress(2, "transcribing"));
    emit(progress(1, "summarizing", 3));
    expect(get(page.stores.activeJobCount)).toBe(2);
    expect(get(page.stores.isProcessing)).toBe(true);
    expect(get(page.stores.processingProgress)?.meetingId).toBe(2);
    expect(page.stores.jobFor(1)?.step).toBe("summarizing");
  });

  it("drops a job 2 s after done and 4 s after failed, reloading the list each time", async () => {
    emit(progress(1, "transcribing"));
    emit(progress(1, "done", 5));
    emit(progress(2, "failed", 2));
    expect(page.transport.callsOf("list_meetings")).toHaveLength(2);
    vi.advanceTimersByTime(1999);
    expect(get(page.stores.activeJobCount)).toBe(2);
    vi.advanceTimersByTime(1);
    expect(page.stores.jobFor(1)).toBeUndefined();
    vi.advanceTimersByTime(2000);
    expect(get(page.stores.processingJobs).size).toBe(0);
    expect(get(page.stores.processingProgress)).toBeNull();
  });

  it("adds a done event for an unknown meeting and removes it 2 s later", () => {
    emit(progress(9, "done", 5));
    expect(page.stores.jobFor(9)?.step).toBe("done");
    vi.advanceTimersByTime(2000);
    expect(page.stores.jobFor(9)).toBeUndefined();
  });

  it("clears a job whose events stop for 10 minutes, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    emit(progress(4, "transcribing"));
    vi.advanceTimersByTime(599_000);
    emit(progress(4, "summarizing", 3)); // restarts the safety timer
    vi.advanceTimersByTime(599_000);
    expect(page.stores.jobFor(4)).toBeDefined();
    vi.advanceTimersByTime(1000);
    expect(page.stores.jobFor(4)).toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[processing] Safety timeout for meeting 4 — clearing");
    warn.mockRestore();
  });

  it("clears one job or all of them with their timers; stopping keeps the entries", () => {
    emit(progress(1, "transcribing"));
    emit(progress(2, "transcribing"));
    page.stores.clearProcessingJob(1);
    expect([...get(page.stores.processingJobs).keys()]).toEqual([2]);
    page.stores.clearProcessingJob();
    expect(get(page.stores.processingJobs).size).toBe(0);
    emit(progress(3, "done"));
    page.stores.stopProcessingProgress();
    vi.advanceTimersByTime(10_000);
    expect(page.stores.jobFor(3)).toBeDefined();
    expect(page.transport.listenerCount("processing-progress")).toBe(0);
  });

  it("cancel on a failed pill drops every job without asking the back end", async () => {
    emit(progress(1, "transcribing"));
    emit(progress(2, "failed"));
    await page.stores.cancelCurrentJob();
    expect(get(page.stores.processingJobs).size).toBe(0);
    expect(page.transport.callsOf("cancel_processing")).toEqual([]);
  });

  it("cancel on a running job reports the router's rejection and keeps the job", async () => {
    emit(progress(1, "transcribing"));
    await page.stores.cancelCurrentJob();
    expect(page.transport.callsOf("cancel_processing")).toEqual([{ meetingId: 1 }]);
    expect(page.stores.jobFor(1)).toBeDefined();
    const t = get(page.stores.toasts).at(-1)!;
    expect([t.message, t.type, t.timeout]).toEqual([
      "Could not cancel transcription: Command cancel_processing not found",
      "error",
      5000,
    ]);
  });

  it("cancel answered by a back end that serves it clears the job", async () => {
    page.transport.on("cancel_processing", 1);
    emit(progress(1, "transcribing"));
    await page.stores.cancelCurrentJob();
    await settle();
    expect(page.stores.jobFor(1)).toBeUndefined();
    expect(get(page.stores.toasts).at(-1)!.message).toBe("Transcription cancelled");
  });
  it("a run's cancelled end drops its job at once, with no pill left, and reloads the list", () => {
    emit(progress(1, "transcribing"));
    emit(progress(2, "transcribing"));
    emit(progress(1, "cancelled", 0));
    expect(page.stores.jobFor(1)).toBeUndefined();
    expect(get(page.stores.processingProgress)?.meetingId).toBe(2);
    expect(page.transport.callsOf("list_meetings")).toHaveLength(1);
    // A cancelled end of a job the page never saw adds nothing either.
    emit(progress(3, "cancelled", 0));
    expect(page.stores.jobFor(3)).toBeUndefined();
    // No timer of the cancelled job is left to act later.
    page.stores.clearProcessingJob(2);
    vi.advanceTimersByTime(600_000);
    expect([...get(page.stores.processingJobs).keys()]).toEqual([]);
  });

  it.each([
    ["transcribing", "Transcription cancelled"],
    ["translating", "Transcription cancelled"],
    ["summarizing", "Recap cancelled"],
    ["generating-title", "Recap cancelled"],
  ])("cancel at step %s says what it stopped", async (step, text) => {
    page.transport.on("cancel_processing", 1);
    emit(progress(1, step));
    await page.stores.cancelCurrentJob();
    expect(get(page.stores.toasts).at(-1)!.message).toBe(text);
    expect(page.stores.cancelTarget(step)).toBe(text.startsWith("Recap") ? "recap" : "transcription");
  });
});
