// @vitest-environment jsdom
// What the page says matches what is so: the favourites of the held list, the search key
// of this platform, one size per model card, the failure texts, the sync time, the number
// fields checked before a save, and the sidebar's Meetings button.
import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";
import { byText, cleanup, flushSync, render, typeInto } from "../test/render";

const row = (id: number, extra: Record<string, unknown> = {}) => ({
  id,
  title: `Meeting ${id}`,
  startedAt: "2025-03-10T08:00:00Z",
  durationSecs: 60,
  actionItemCount: 0,
  isFavorite: false,
  status: "completed",
  ...extra,
});

const detail = (id: number, extra: Record<string, unknown> = {}) => ({
  ...row(id),
  uuid: `uuid-${id}`,
  endedAt: null,
  audioPath: null,
  transcript: null,
  translations: [],
  recap: null,
  actionItems: [],
  errorMsg: null,
  processingTimeSecs: null,
  notes: "",
  description: "",
  updatedAt: null,
  qualityScore: null,
  qualityTier: null,
  detectedLanguage: null,
  ...extra,
});

const text = (root: ParentNode) => (root.textContent ?? "").replace(/\s+/g, " ");

let page: Page;
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(new Date("2025-03-10T09:30:00Z"));
  page = await freshPage();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("page truth: the sidebar", () => {
  it("Favorites shows the starred meetings of the held list and asks the back end for nothing", async () => {
    page.transport.on("list_meetings", [row(1, { title: "Budget", isFavorite: true }), row(2, { title: "Standup" })]);
    page.transport.on("toggle_favorite", true);
    await page.stores.loadMeetings();
    const root = await render("../components/meetings/MeetingList.svelte");
    byText(root, "button", "Favorites").click();
    await settle();
    flushSync();
    expect(text(root)).not.toContain("No favorites yet");
    expect([...root.querySelectorAll<HTMLElement>("[data-meeting-id]")].map((e) => e.dataset.meetingId)).toEqual(["1"]);
    // Starring another meeting reloads the list; the view follows it.
    page.transport.on("list_meetings", [row(1, { title: "Budget", isFavorite: true }), row(2, { title: "Standup", isFavorite: true })]);
    await page.stores.toggleFavorite(2);
    flushSync();
    expect([...root.querySelectorAll<HTMLElement>("[data-meeting-id]")].map((e) => e.dataset.meetingId).sort()).toEqual(["1", "2"]);
    expect(page.transport.calls.map((c) => c.command)).not.toContain("list_favorite_meetings");
    expect("list_favorite_meetings" in page.api).toBe(false);
  });

  it("the search hints name Ctrl+K, the key the page listens for", async () => {
    page.transport.on("list_meetings", []);
    const list = await render("../components/meetings/MeetingList.svelte");
    const bar = await render("../components/TopBar.svelte", { onOpenSettings: () => undefined });
    for (const root of [list, bar]) {
      expect([...root.querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl+K"]);
      expect(text(root)).not.toContain("⌘");
    }
  });

  it("the processing pill's cancel names what it stops", async () => {
    page.transport.on("list_meetings", []);
    const bar = await render("../components/TopBar.svelte", { onOpenSettings: () => undefined });
    const progress = (step: string) =>
      page.stores.handleProcessingProgress({ meetingId: 3, step, stepNumber: 1, totalSteps: 5, message: step });
    const cancel = () => bar.querySelector<HTMLButtonElement>(".pill .pill-btn")!;
    for (const [step, label, name] of [
      ["transcribing", "Cancel transcription", null],
      ["summarizing", "Cancel", "Cancel the recap"],
      ["generating-title", "Cancel", "Cancel the recap"],
    ] as const) {
      progress(step);
      flushSync();
      expect([cancel().textContent?.trim(), cancel().getAttribute("aria-label")]).toEqual([label, name]);
    }
    progress("cancelled");
    flushSync();
    expect(bar.querySelector(".pill.proc")).toBeNull();
  });

  it("the Meetings button closes an open meeting and shows the Meetings page", async () => {
    page.transport.on("list_meetings", [row(1)]).on("get_all_action_items", []).on("get_daily_dashboard", null);
    page.transport.on("get_sync_status", { linked: false, account: null });
    const root = await render("../components/AppLayout.svelte", { onOpenSettings: () => undefined });
    page.stores.selectedMeeting.set(detail(1) as never);
    flushSync();
    expect(text(root)).toContain("Back to Meetings");
    byText(root.querySelector("nav")!, "button", "Meetings").click();
    flushSync();
    expect(get(page.stores.selectedMeeting)).toBeNull();
    expect(text(root)).not.toContain("Back to Meetings");
    expect(root.querySelector("nav .page-btn[aria-current='page']")?.textContent?.trim()).toBe("Meetings");
  });
});

describe("page truth: meeting failures", () => {
  it("a recording processed without a speech model says so and names Settings > Transcription", async () => {
    const error =
      "Processing failed: Step 'transcription' failed: No Whisper model found. Download a model in Settings, or use AI Summary. Expected: /d/models/ggml-small-q5_1.bin";
    page.stores.selectedMeeting.set(detail(4, { status: "failed", errorMsg: error }) as never);
    const root = await render("../components/detail/RecapViewer.svelte");
    const banner = root.querySelector(".banner")!;
    expect(text(banner)).toContain("No speech model is installed yet");
    expect(text(banner)).toContain("Settings > Transcription");
    expect(text(banner)).not.toContain("may be corrupted");
  });

  it.each([
    ["llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH.", "Local AI engine needed", "The local AI engine (llama-cli) is missing."],
    ["Local LLM model not found: /d/models/phi.gguf", "Summary model needed", "Download the Local AI model in Settings > AI Summary"],
  ])("a local recap that failed on %s names what is missing", async (errorMsg, title, sentence) => {
    const root = await render("../components/detail/SummaryTab.svelte", {
      recap: null,
      actionItems: [],
      meetingId: 1,
      transcript: { source: "small", content: "Hello there" },
      errorMsg,
    });
    expect(text(root)).toContain(title);
    expect(text(root)).toContain(sentence);
  });
});

describe("page truth: settings", () => {
  const stored = (extra: Record<string, unknown> = {}) => ({
    ...page.stores.defaultSettings,
    whisperBackend: "auto",
    localLlmModel: "phi4Mini",
    deviceId: "device-1",
    hfToken: null,
    ...extra,
  });

  async function openSettings() {
    page.transport.on("get_auto_detect_status", false).on("plugin:app|version", "0.1.2");
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/data/tw" }).on("get_telemetry_stats", null);
    page.transport.on("available_models", [
      { id: "smallEn", name: "Small (English)", sizeMb: 181, downloaded: false },
      { id: "small", name: "Small", sizeMb: 181, downloaded: false },
      { id: "medium", name: "Medium", sizeMb: 514, downloaded: false },
      { id: "largeV3Turbo", name: "Large V3 Turbo", sizeMb: 547, downloaded: false },
    ]);
    page.transport.on("get_settings", stored()).on("update_settings", null);
    await page.stores.loadSettings();
    const root = await render("../components/settings/SettingsView.svelte", { onBack: () => undefined });
    await settle();
    flushSync();
    return root;
  }

  async function tab(root: HTMLElement, name: string) {
    byText(root.querySelector("nav")!, "button", name).click();
    await settle();
    flushSync();
  }

  it("each speech-model card shows one size, the catalogue's", async () => {
    const root = await openSettings();
    (root.querySelector(".advanced-toggle") as HTMLButtonElement).click();
    flushSync();
    const sizes = (id: string) => text(root.querySelector(`[data-model-id="${id}"]`)!).match(/\d+(\.\d+)? [MG]B(?!\+)/g);
    expect([sizes("smallEn"), sizes("small"), sizes("medium"), sizes("largeV3Turbo")]).toEqual([
      ["181 MB"],
      ["181 MB"],
      ["514 MB"],
      ["547 MB"],
    ]);
  });

  it("a failed model download says “Download failed:” once", async () => {
    page.transport.fail("download_model", "Download failed: HTTP 404 Not Found");
    const root = await openSettings();
    byText(root.querySelector('[data-model-id="small"]')!, "button", "Download").click();
    await settle();
    flushSync();
    const box = text(root.querySelector(".failure")!);
    expect(box).toContain("Download failed: HTTP 404 Not Found");
    expect(box.match(/Download failed/g)).toHaveLength(1);
  });

  it.each([
    ["", "an emptied field"],
    ["0", "a value below the range"],
    ["366", "a value above the range"],
    ["2.5", "a fraction"],
  ])("Audio Retention of %j (%s) is not saved and the field says why", async (typed) => {
    const root = await openSettings();
    await tab(root, "Storage");
    typeInto(root.querySelector("#retention") as HTMLInputElement, typed);
    await tab(root, "Recording");
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    expect(page.transport.callsOf("update_settings")).toEqual([]);
    expect(root.querySelector("[role='alert']")).toBeNull(); // no banner
    const field = root.querySelector("#retention") as HTMLInputElement; // the Storage tab is shown again
    expect(field.getAttribute("aria-invalid")).toBe("true");
    expect(root.querySelector("#retention-problem")?.textContent).toBe("Enter a whole number of days from 1 to 365.");
    typeInto(field, "45");
    expect(root.querySelector("#retention-problem")).toBeNull();
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")).toHaveLength(1);
    expect((page.transport.callsOf("update_settings")[0].settings as { audioRetentionDays: number }).audioRetentionDays).toBe(45);
  });

  it("Last sync is a local date and time, not the raw timestamp", async () => {
    const raw = "2026-12-15T21:01:04.952095540+00:00";
    page.transport.on("get_sync_status", {
      linked: true,
      account: { uuid: "u", email: "ann@example.com", name: "", picture: null },
      lastSync: raw,
      pendingCount: 0,
      syncing: false,
      lastError: "",
      sessionRevoked: false,
    });
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toContain(`Last sync${new Date("2026-12-15T21:01:04.952Z").toLocaleString()}`);
    expect(text(root)).not.toContain(raw);
  });
});
