// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";
import { byText, cleanup, flushSync, render, typeInto } from "../test/render";

const meeting = (id: number, extra: Record<string, unknown> = {}) => ({
  id,
  uuid: `uuid-${id}`,
  title: `Meeting ${id}`,
  startedAt: "2025-03-10T08:00:00Z",
  endedAt: "2025-03-10T08:30:00Z",
  durationSecs: 1800,
  audioPath: null,
  transcript: null,
  translations: [],
  recap: null,
  actionItems: [],
  status: "completed",
  errorMsg: null,
  isFavorite: false,
  processingTimeSecs: null,
  notes: "",
  description: "",
  updatedAt: null,
  qualityScore: null,
  qualityTier: null,
  detectedLanguage: null,
  ...extra,
});

let page: Page;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2025-03-10T09:30:00Z"));
  page = await freshPage();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("components: meeting detail", () => {
  it("a notes save still waiting is sent for the meeting it was typed for when another opens", async () => {
    page.transport.on("update_meeting_notes", null);
    page.stores.selectedMeeting.set(meeting(1) as never);
    const root = await render("../components/detail/RecapViewer.svelte");
    byText(root, "button", "Notes").click();
    flushSync();
    typeInto(root.querySelector("textarea")!, "Decisions for meeting one");
    vi.advanceTimersByTime(500);
    page.stores.selectedMeeting.set(meeting(2, { notes: "older notes of two" }) as never);
    flushSync();
    await settle();
    expect(page.transport.callsOf("update_meeting_notes")).toEqual([{ meetingId: 1, notes: "Decisions for meeting one" }]);
    vi.advanceTimersByTime(5000);
    await settle();
    expect(page.transport.callsOf("update_meeting_notes")).toHaveLength(1);
    expect(root.querySelector("h1")?.textContent).toBe("Meeting 2");
  });

  it("saves notes once, one second after the last keystroke, and marks them saved", async () => {
    page.transport.on("update_meeting_notes", null);
    page.stores.selectedMeeting.set(meeting(1) as never);
    const root = await render("../components/detail/RecapViewer.svelte");
    byText(root, "button", "Notes").click();
    flushSync();
    const area = root.querySelector("textarea")!;
    typeInto(area, "a");
    vi.advanceTimersByTime(900);
    typeInto(area, "ab");
    vi.advanceTimersByTime(999);
    expect(page.transport.callsOf("update_meeting_notes")).toEqual([]);
    vi.advanceTimersByTime(1);
    await settle();
    flushSync();
    expect(page.transport.callsOf("update_meeting_notes")).toEqual([{ meetingId: 1, notes: "ab" }]);
    expect(root.textContent).toContain("Saved");
  });

  it("offers the next step, the banners by status, and a delete confirmation", async () => {
    page.transport.on("delete_meeting", null).on("list_meetings", []);
    page.stores.selectedMeeting.set(
      meeting(3, { status: "transcription-failed", qualityTier: "low", errorMsg: "Transcription timeout after 60s" }) as never,
    );
    const root = await render("../components/detail/RecapViewer.svelte");
    const text = () => (root.textContent ?? "").replace(/\s+/g, " ");
    expect(text()).toContain("A network problem interrupted cloud processing.");
    expect(text()).not.toContain("saved with low confidence");
    // A rejected transcript is retried, never recapped.
    expect(root.querySelector(".header")?.textContent).toContain("Retry");
    expect(text()).not.toContain("Generate Summary");
    page.stores.selectedMeeting.set(
      meeting(3, {
        status: "completed",
        qualityTier: "low",
        errorMsg: "Part of the recording is missing from the transcript: 5:00–9:00.",
        transcript: { segments: [] },
        recap: { summary: "S", keyPoints: [], actionItems: [], decisions: [] },
      }) as never,
    );
    flushSync();
    expect(text()).toContain("saved with low confidence");
    // A finished meeting with a hole says so, with Re-process as the way on.
    expect(root.querySelector(".missing-part")?.textContent).toContain("Part of the recording is missing from the transcript: 5:00–9:00.");
    expect(byText(root.querySelector(".missing-part")!, "button", "Re-process")).toBeTruthy();
    // A re-run the gate rejected gave the finished meeting back its status: still said, with
    // the runs that fix it, and no second way on from the missing part's notice.
    page.stores.selectedMeeting.set(
      meeting(3, {
        status: "completed",
        errorMsg:
          "Part of the recording is missing from the transcript: 5:00–9:00.\n\nThe new transcript was rejected, so the earlier transcript and recap are kept. Quality score 0.12: Repeated segment x6",
        transcript: { segments: [] },
        recap: { summary: "S", keyPoints: [], actionItems: [], decisions: [] },
      }) as never,
    );
    flushSync();
    const rejected = root.querySelector(".rejected-run");
    expect(rejected?.textContent).toContain("The new transcript was rejected, so the earlier transcript and recap are kept. Quality score 0.12");
    expect(rejected?.textContent).toContain("The transcription engine got stuck repeating the same phrase");
    expect(byText(rejected!, "button", "Retry")).toBeTruthy();
    expect(byText(rejected!, "button", "Re-transcribe")).toBeTruthy();
    expect(root.querySelector(".missing-part")?.textContent).toContain("5:00–9:00");
    expect([...root.querySelectorAll(".missing-part button")]).toEqual([]);
    expect(byText(root, "button", "Copy notes")).toBeTruthy();
    byText(root, "button", "More actions").click();
    flushSync();
    expect(text()).not.toContain("Regenerate AI SummaryGenerate"); // menu item present once
    byText(root, "button", "Delete meeting").click();
    flushSync();
    expect(text()).toContain('This will permanently delete "Meeting 3" from this device');
    byText(root, "button", "Delete meeting").click();
    await settle();
    flushSync();
    expect(page.transport.callsOf("delete_meeting")).toEqual([{ id: 3 }]);
  });

  it("a meeting whose audio is gone says so and offers nothing that needs the audio", async () => {
    const buttons = (root: ParentNode) => [...root.querySelectorAll("button")].map((b) => b.textContent?.trim() ?? "");
    const runs = ["Process", "Retry", "Re-process", "Re-transcribe", "Process transcript", "Re-process transcript"];
    // Every button's label, the actions menu's items included.
    const labels = (root: HTMLElement) => {
      byText(root, "button", "More actions").click();
      flushSync();
      const all = buttons(root);
      byText(root, "button", "More actions").click();
      flushSync();
      return all;
    };
    const offered = (root: HTMLElement) => runs.filter((r) => labels(root).some((l) => l.endsWith(r)));
    const text = (root: HTMLElement) => (root.textContent ?? "").replace(/\s+/g, " ");
    // Auto-delete removed the recording of a finished meeting with a hole and a weak transcript.
    const finished = {
      status: "completed",
      qualityTier: "low",
      errorMsg: "Part of the recording is missing from the transcript: 9:30–13:30.",
      audioPath: "/data/audio/meeting_1.wav",
      transcript: { source: "small", content: "We agreed.", segments: [] },
      recap: { summary: "S", keyPoints: [], actionItems: [], decisions: [] },
    };
    page.stores.selectedMeeting.set(meeting(4, { ...finished, audioAvailable: true }) as never);
    const root = await render("../components/detail/RecapViewer.svelte");
    expect(offered(root)).toEqual(["Re-process", "Re-transcribe", "Re-process transcript"]);
    page.stores.selectedMeeting.set(meeting(4, { ...finished, audioAvailable: false }) as never);
    flushSync();
    expect(root.querySelector(".audio-gone")?.textContent).toContain("The audio of this meeting was deleted after processing");
    expect(root.querySelector(".missing-part")?.textContent).toContain("9:30–13:30");
    expect(text(root)).not.toContain("against the audio");
    expect(offered(root)).toEqual([]);
    expect(labels(root)).toContain("Regenerate AI Summary");
    byText(root, "button", "Transcript").click();
    flushSync();
    expect(root.querySelector("audio")).toBeNull();

    // A run of it failed since: no "Your audio is safe", no Retry.
    for (const errorMsg of [null, "Processing was interrupted (app restart). Click Retry to re-run."]) {
      const failed = { status: "failed", errorMsg, audioPath: "/data/audio/meeting_5.wav" };
      page.stores.selectedMeeting.set(meeting(5, { ...failed, audioAvailable: true }) as never);
      flushSync();
      expect(text(root)).toContain("Your audio is safe");
      expect(offered(root)).toEqual(["Process", "Retry", "Process transcript"]);
      page.stores.selectedMeeting.set(meeting(5, { ...failed, audioAvailable: false }) as never);
      flushSync();
      expect(text(root)).not.toContain("Your audio is safe");
      expect(root.querySelector(".audio-gone")?.textContent).toContain(
        "The recording of this meeting is no longer on disk, so it cannot be processed.",
      );
      expect(offered(root)).toEqual([]);
    }
  });
});

describe("components: topics", () => {
  const imported = [
    { id: 1, title: "Imported: budget call", summaryPreview: "The budget moves to May.", startedAt: "2025-03-10T08:00:00Z" },
    { id: 2, title: "Imported: standup", summaryPreview: "Hiring and the budget.", startedAt: "2025-03-09T08:00:00Z" },
    { id: 3, title: "Imported: hiring", summaryPreview: "Imported parts are late.", startedAt: "2025-03-08T08:00:00Z" },
  ].map((m) => ({ durationSecs: 60, actionItemCount: 0, isFavorite: false, status: "completed", ...m }));

  it("the import label of a title is no topic on the home page or the insights page", async () => {
    page.transport.on("list_meetings", imported).on("get_all_action_items", []);
    await page.stores.loadMeetings();
    for (const path of ["../components/pages/HomeOverview.svelte", "../components/pages/InsightsPage.svelte"]) {
      const root = await render(path, { onNavigate: () => undefined });
      await settle();
      flushSync();
      const topics = [...root.querySelectorAll(".chip, .topic")].map((el) => el.textContent?.trim().toLowerCase() ?? "");
      expect(topics.some((t) => t.startsWith("budget")), path).toBe(true);
      // The word said in a preview counts once; the three titles' label does not count.
      expect(topics.some((t) => t.startsWith("imported")), path).toBe(false);
      cleanup();
    }
  });
});

describe("components: lists that load", () => {
  it("the meeting list shows a failed load with a retry", async () => {
    page.transport.fail("list_meetings", "Database error: disk I/O error");
    await page.stores.loadMeetings();
    const root = await render("../components/meetings/MeetingList.svelte");
    expect(root.textContent).toContain("Database error: disk I/O error");
    page.transport.on("list_meetings", [
      { id: 1, title: "Budget", startedAt: "2025-03-10T08:00:00Z", durationSecs: 60, actionItemCount: 1, isFavorite: false },
    ]);
    byText(root, "button", "Retry").click();
    await settle();
    flushSync();
    expect(root.querySelector("[data-meeting-id='1']")?.textContent).toContain("Budget");
    expect(root.querySelector(".chip")?.getAttribute("title")).toBe("1 action item");
  });

  it("the Action Items page shows a failed load with a retry, then its buckets", async () => {
    page.transport.fail("get_all_action_items", "Database error: locked");
    const root = await render("../components/pages/ActionItemsPage.svelte");
    await settle();
    flushSync();
    expect(root.textContent).toContain("Database error: locked");
    expect(root.textContent).not.toContain("Loading…");
    page.transport.on("get_all_action_items", [
      { id: 1, text: "Old", status: "open", dueDate: "2025-03-01", meetingTitle: "M" },
      { id: 2, text: "Later", status: "open", dueDate: null },
    ]);
    page.transport.on("toggle_action_item", { id: 1, text: "Old", status: "done", dueDate: "2025-03-01" });
    byText(root, "button", "Retry").click();
    await settle();
    flushSync();
    expect([...root.querySelectorAll("section")].map((s) => s.dataset.bucket)).toEqual(["Overdue", "No due date"]);
    byText(root, "button", "Mark complete").click();
    await settle();
    flushSync();
    expect(byText(root, "button", "Done 1")).toBeTruthy();
    expect([...root.querySelectorAll("section")].map((s) => s.dataset.bucket)).toEqual(["No due date"]);
  });

  it("a failed Mark done on the home page puts back only its own item", async () => {
    page.transport.on("get_all_action_items", [
      { id: 1, text: "First", status: "open", dueDate: null },
      { id: 2, text: "Second", status: "open", dueDate: null },
      { id: 3, text: "Third", status: "open", dueDate: null },
    ]);
    // The first tick's answer is held back until the second one has succeeded.
    let failFirst: (text: string) => void = () => undefined;
    page.transport.on("toggle_action_item", (args: { actionItemId: number }) =>
      args.actionItemId === 1
        ? new Promise((_, reject) => (failFirst = reject))
        : { id: args.actionItemId, text: "Second", status: "done", dueDate: null },
    );
    const root = await render("../components/pages/HomeOverview.svelte", { onNavigate: () => undefined });
    await settle();
    flushSync();
    const texts = () => [...root.querySelectorAll(".item")].map((el) => el.textContent?.trim());
    const tick = (text: string) =>
      [...root.querySelectorAll<HTMLElement>(".item")]
        .find((el) => el.textContent?.includes(text))!
        .querySelector<HTMLButtonElement>("button")!
        .click();
    expect(texts()).toEqual(["First", "Second", "Third"]);
    tick("First");
    await settle();
    tick("Second");
    await settle();
    flushSync();
    expect(texts()).toEqual(["Third"]);
    failFirst("Database error: locked");
    await settle();
    flushSync();
    expect(texts()).toEqual(["First", "Third"]);
  });

  it("the Insights page shows a failed load with a retry", async () => {
    page.transport.fail("list_meetings", "Database error: locked").on("get_all_action_items", []);
    const root = await render("../components/pages/InsightsPage.svelte");
    await settle();
    flushSync();
    expect(root.textContent).toContain("Database error: locked");
    expect(byText(root, "button", "Retry")).toBeTruthy();
  });

  it("the day view shows a failed load with a retry", async () => {
    page.transport.fail("get_daily_dashboard", "Database error: locked");
    const root = await render("../components/pages/DayView.svelte", { date: new Date() });
    await settle();
    flushSync();
    expect(page.transport.callsOf("get_daily_dashboard")).toEqual([{ date: "2025-03-10" }]);
    expect(root.textContent).toContain("Database error: locked");
    page.transport.on("get_daily_dashboard", {
      date: "2025-03-10",
      meetings: [],
      actionItems: [],
      stats: { meetingCount: 0, totalDurationSecs: 0, actionItemCount: 0, pendingActionItems: 0 },
      dailyNote: null,
    });
    byText(root, "button", "Retry").click();
    await settle();
    flushSync();
    expect(root.textContent).toContain("No meetings this day");
  });
});

describe("lib: search typing", () => {
  it("an older query's answer never replaces a newer one's; blank text sends nothing", async () => {
    const { createSearch } = await import("../lib/search");
    const answers = new Map<string, (rows: unknown) => void>();
    page.transport.on("search_meetings", (a) => new Promise((resolve) => answers.set(a.query as string, resolve)));
    const shown: unknown[][] = [];
    const search = createSearch((rows) => shown.push(rows));
    search.input("   ");
    expect(shown).toEqual([[]]);
    search.input("bud");
    vi.advanceTimersByTime(250);
    search.input(" budget");
    vi.advanceTimersByTime(249);
    expect([...answers.keys()]).toEqual(["bud"]);
    vi.advanceTimersByTime(1);
    expect([...answers.keys()]).toEqual(["bud", " budget"]);
    expect(page.transport.callsOf("search_meetings")[1]).toEqual({ query: " budget", limit: 8 });
    answers.get(" budget")!([{ id: 2 }]);
    await settle();
    answers.get("bud")!([{ id: 1 }]);
    await settle();
    expect(shown).toEqual([[], [{ id: 2 }]]);
  });
});
