import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { freshPage, type Page } from "../test/page";

const detail = (id: number, extra: Record<string, unknown> = {}) => ({
  id,
  uuid: `u${id}`,
  title: `Meeting ${id}`,
  startedAt: "2025-03-10T09:00:00Z",
  actionItems: [] as unknown[],
  status: "completed",
  ...extra,
});

describe("stores: meetings", () => {
  let page: Page;
  beforeEach(async () => {
    vi.useFakeTimers();
    page = await freshPage();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const lastToast = () => {
    const t = get(page.stores.toasts).at(-1);
    return t ? [t.message, t.type, t.timeout] : null;
  };

  it("loads the 50 newest meetings and keeps the failure text until the next load succeeds", async () => {
    page.transport.fail("list_meetings", "Database error: disk I/O error");
    await page.stores.loadMeetings();
    expect(get(page.stores.meetingsError)).toBe("Database error: disk I/O error");
    expect(get(page.stores.meetingsLoading)).toBe(false);
    page.transport.on("list_meetings", [{ id: 1 }]);
    await page.stores.loadMeetings();
    expect(get(page.stores.meetingsError)).toBeNull();
    expect(get(page.stores.meetings)).toEqual([{ id: 1 }]);
    expect(page.transport.callsOf("list_meetings").at(-1)).toEqual({ limit: 50, offset: 0 });
  });

  it("processMeeting opens the processed meeting, reloads and says so", async () => {
    page.transport.on("list_meetings", []);
    page.transport.on("process_meeting", (a) => detail(a.meetingId as number));
    page.stores.selectedMeeting.set(detail(2) as never);
    await page.stores.processMeeting(5);
    expect(get(page.stores.selectedMeeting)?.id).toBe(5);
    expect(lastToast()).toEqual(["Meeting notes ready!", "success", 3000]);
  });

  it("says when the rules wrote the notes in place of the chosen model, with its reason", async () => {
    const notice =
      "The local model could not write the recap (llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH); these notes were made by rules instead.";
    const cases: [Record<string, unknown>, (string | number)[]][] = [
      [
        { recap: { source: "rule-based" }, errorMsg: `Low confidence transcript (quality score 0.40). ${notice}` },
        [
          "Notes made by rules: the local model could not write the recap (llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH).",
          "warning",
          8000,
        ],
      ],
      // The rules the user chose, and a model's recap, are the notes that were asked for.
      [{ recap: { source: "rule-based" }, errorMsg: null }, ["Meeting notes ready!", "success", 3000]],
      [{ recap: { source: "llm-local" }, errorMsg: null }, ["Meeting notes ready!", "success", 3000]],
    ];
    page.transport.on("list_meetings", []);
    for (const [extra, toast] of cases) {
      page.transport.on("process_meeting", (a) => detail(a.meetingId as number, extra));
      await page.stores.processMeeting(5);
      expect(lastToast()).toEqual(toast);
    }
  });

  it.each([
    ["process_meeting", (id: number) => page.stores.processMeeting(id), { meetingId: 5 }, "Meeting notes ready!"],
    [
      "retranscribe_meeting",
      (id: number) => page.stores.retranscribeMeeting(id, "de"),
      { meetingId: 5, languageOverride: "de" },
      "Transcript regenerated with language override.",
    ],
    ["regenerate_recap", (id: number) => page.stores.regenerateRecap(id), { meetingId: 5 }, "AI summary generated!"],
  ] as const)("%s: one command, the answer opens, the list is read again, a success toast", async (command, run, args, text) => {
    page.transport.on("list_meetings", [{ id: 5 }]);
    page.transport.on(command, (a) => detail(a.meetingId as number, { title: "Answered" }));
    page.stores.selectedMeeting.set(detail(2) as never);
    expect((await run(5)).title).toBe("Answered");
    expect(page.transport.calls.map((c) => c.command)).toEqual([command, "list_meetings"]);
    expect(page.transport.callsOf(command)).toEqual([args]);
    expect(get(page.stores.selectedMeeting)?.title).toBe("Answered");
    expect(get(page.stores.meetings)).toEqual([{ id: 5 }]);
    expect(lastToast()).toEqual([text, "success", 3000]);
  });

  it.each([
    [
      "No Whisper model found. Download a model in Settings, or use AI Summary.",
      [
        "Audio saved. Download a Whisper model in Settings > Transcription, then re-process this meeting. You can switch to Cloud AI later if you prefer.",
        "info",
        7000,
      ],
    ],
    // The banner's plain sentence, not the pipeline's own words.
    [
      "Pipeline step failed: quality_gate — Quality gate: phrase loop detected (12 repeated segments)",
      [
        "Processing failed: The transcription engine got stuck repeating the same phrase — usually caused by silence, background noise, or music. Try a quieter environment or check your microphone.",
        "error",
        5000,
      ],
    ],
    ["Disk quota exceeded", ["Processing failed: Disk quota exceeded", "error", 5000]],
  ])("a failed processing of %s re-reads the open meeting, toasts and clears its job", async (text, toast) => {
    page.transport.on("list_meetings", []);
    page.transport.fail("process_meeting", text);
    page.transport.on("get_meeting", detail(5, { status: "failed" }));
    page.stores.selectedMeeting.set(detail(5) as never);
    page.stores.handleProcessingProgress({ meetingId: 5, step: "transcribing", stepNumber: 1, totalSteps: 5, message: "" });
    await expect(page.stores.processMeeting(5)).rejects.toBe(text);
    // the reload after the failure starts from a clean list state
    expect(get(page.stores.meetingsError)).toBeNull();
    expect(get(page.stores.selectedMeeting)?.status).toBe("failed");
    expect(page.stores.jobFor(5)).toBeUndefined();
    expect(lastToast()).toEqual(toast);
  });

  it.each([
    ["Local LLM model not found", "Transcript saved. Download the Local AI model in Settings > AI Summary, or switch Summary Mode to Cloud AI or Rule-Based.", "info", 7000],
    ["Summary failed: 500", "AI summary failed: Summary failed: 500", "error", 5000],
    // The model is there, the engine is not: say so instead of asking for the model
    [
      "Local AI summary failed: Summary generation failed: llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH.",
      "Transcript saved. The local AI engine (llama-cli) is missing. Place llama-cli in the bin folder of Tallywick's data folder or on your PATH, or switch Summary Mode to Cloud AI or Rule-Based.",
      "info",
      7000,
    ],
  ])("a failed recap regeneration (%s) explains itself", async (text, message, type, timeout) => {
    page.transport.on("list_meetings", []);
    page.transport.fail("regenerate_recap", text);
    await expect(page.stores.regenerateRecap(5)).rejects.toBe(text);
    expect(lastToast()).toEqual([message, type, timeout]);
  });

  it.each([
    ["process_meeting", (id: number) => page.stores.processMeeting(id)],
    ["retranscribe_meeting", (id: number) => page.stores.retranscribeMeeting(id, "de")],
    ["regenerate_recap", (id: number) => page.stores.regenerateRecap(id)],
  ] as const)("%s cancelled by the user is no failure: no toast, no error, the meeting read again", async (command, run) => {
    page.transport.on("list_meetings", []);
    page.transport.fail(command, "Processing was cancelled.");
    page.transport.on("get_meeting", detail(5, { status: "completed" }));
    page.stores.selectedMeeting.set(detail(5, { status: "processing" }) as never);
    page.stores.handleProcessingProgress({ meetingId: 5, step: "transcribing", stepNumber: 1, totalSteps: 5, message: "" });
    await expect(run(5)).rejects.toBe("Processing was cancelled.");
    expect(get(page.stores.meetingsError)).toBeNull();
    expect(get(page.stores.selectedMeeting)?.status).toBe("completed");
    expect(page.stores.jobFor(5)).toBeUndefined();
    expect(get(page.stores.toasts)).toEqual([]);
  });

  it("re-transcription is not served: the rejection is reported with its own prefix", async () => {
    page.transport.on("list_meetings", []);
    await expect(page.stores.retranscribeMeeting(5, "de")).rejects.toBe("Command retranscribe_meeting not found");
    expect(lastToast()).toEqual(["Re-transcription failed: Command retranscribe_meeting not found", "error", 5000]);
  });

  it("edits patch the open meeting and the list; failures toast", async () => {
    page.transport.on("list_meetings", [{ id: 5, title: "New title", isFavorite: true }]);
    page.stores.meetings.set([{ id: 5, title: "Old" }] as never);
    page.stores.selectedMeeting.set(
      detail(5, { actionItems: [{ id: 1, text: "a", status: "open" }, { id: 2, text: "b", status: "open" }] }) as never,
    );
    page.transport.on("rename_meeting", null).on("toggle_favorite", true).on("update_meeting_notes", null);
    page.transport.on("toggle_action_item", { id: 1, text: "a", status: "done" }).on("delete_action_item", null);
    page.transport.on("create_action_item", { id: 3, text: "c", status: "open" });
    await page.stores.renameMeeting(5, "New title");
    await page.stores.toggleFavorite(5);
    expect(await page.stores.saveMeetingNotes(5, "  notes  ")).toBe(true);
    await page.stores.toggleActionItem(1);
    await page.stores.deleteActionItem(2);
    await page.stores.addActionItem(5, "c");
    const m = get(page.stores.selectedMeeting)!;
    expect([m.title, m.isFavorite, m.notes]).toEqual(["New title", true, "  notes  "]);
    expect(m.actionItems.map((i) => [i.id, i.status])).toEqual([
      [1, "done"],
      [3, "open"],
    ]);
    expect(page.transport.callsOf("list_meetings")).toHaveLength(1);
    page.transport.fail("update_meeting_notes", "Database error: locked");
    expect(await page.stores.saveMeetingNotes(5, "x")).toBe(false);
    expect(lastToast()).toEqual(["Failed to save notes: Database error: locked", "error", 5000]);
  });

  it("the unserved resumable list leaves an empty list", async () => {
    await page.stores.loadResumableMeetings();
    expect(get(page.stores.resumableMeetings)).toEqual([]);
  });

  it("resume all processes each waiting meeting in order, going on after a failure, and reads the list after each", async () => {
    page.transport.on("list_meetings", []);
    page.transport.on("list_resumable_meetings", [{ id: 1 }, { id: 2 }]);
    page.transport.on("process_meeting", (a) => {
      if (a.meetingId === 1) throw "boom";
      return detail(2);
    });
    await page.stores.loadResumableMeetings();
    await page.stores.resumeAllMeetings();
    expect(page.transport.callsOf("process_meeting")).toEqual([{ meetingId: 1 }, { meetingId: 2 }]);
    expect(page.transport.callsOf("list_resumable_meetings")).toHaveLength(3);
  });

  it("deleting the open meeting clears the selection; a refusal is a toast and the list stays", async () => {
    page.transport.on("list_meetings", []).on("delete_meeting", null);
    page.stores.selectedMeeting.set(detail(5) as never);
    await page.stores.deleteMeeting(5);
    expect(get(page.stores.selectedMeeting)).toBeNull();
    page.transport.fail("delete_meeting", "Cannot delete a meeting while it is being processed.");
    await page.stores.deleteMeeting(6);
    expect(get(page.stores.meetingsError)).toBeNull();
    expect(get(page.stores.toasts).map((t) => [t.message, t.type])).toContainEqual([
      "Cannot delete a meeting while it is being processed.",
      "error",
    ]);
  });
});

describe("stores: settings", () => {
  let page: Page;
  const stored = (extra = {}) => ({
    ...structuredClone(page.stores.defaultSettings),
    localLlmModel: "phi4Mini",
    whisperBackend: "auto",
    deviceId: "device-1",
    openaiApiKey: "sk-stored-key-0123456789",
    ...extra,
  });
  beforeEach(async () => {
    page = await freshPage();
  });

  it("has the page defaults until get_settings answers, and the stored record after", async () => {
    const s = get(page.stores.settings);
    expect(Object.keys(s)).toHaveLength(35);
    expect([s.localLlmModel, s.whisperBackend, s.summaryMode]).toEqual(["gemma3_1b", undefined, "llm-cloud"]);
    page.transport.on("get_settings", stored());
    await page.stores.loadSettings();
    expect(get(page.stores.settings).deviceId).toBe("device-1");
    expect(get(page.stores.settingsLoaded)).toBe(true);
  });

  it("sends the six provider texts trimmed, blank ones as null, and keeps the saved copy", async () => {
    page.transport.on("get_settings", stored()).on("update_settings", null);
    await page.stores.loadSettings();
    const values = {
      ...get(page.stores.settings),
      openaiApiKey: "   ",
      openaiEndpoint: "  https://x.example/v1 ",
      cloudChatModel: "",
      azureChatDeployment: null,
      httpProxy: "  kept as typed ",
    };
    expect(await page.stores.saveSettings(values)).toBe(true);
    const sent = page.transport.callsOf("update_settings")[0].settings as Record<string, unknown>;
    expect([sent.openaiApiKey, sent.openaiEndpoint, sent.cloudChatModel, sent.azureChatDeployment, sent.httpProxy]).toEqual([
      null,
      "https://x.example/v1",
      null,
      null,
      "  kept as typed ",
    ]);
    expect(get(page.stores.settings)).toEqual(sent);
    expect(get(page.stores.toasts).at(-1)?.message).toBe("Settings saved");
  });

  it("a failed save keeps the settings and shows the back end's text", async () => {
    page.transport.on("get_settings", stored()).fail("update_settings", "audio_retention_days must be between 1 and 365, got 0");
    await page.stores.loadSettings();
    const before = get(page.stores.settings);
    expect(await page.stores.saveSettings({ ...before, audioRetentionDays: 0 })).toBe(false);
    expect(get(page.stores.settingsError)).toBe("audio_retention_days must be between 1 and 365, got 0");
    expect(get(page.stores.settings)).toBe(before);
  });

  it("nothing writes the page defaults back before the stored settings were loaded", async () => {
    page.transport.fail("get_settings", "Database error: locked").on("update_settings", null);
    await page.stores.loadSettings();
    expect(get(page.stores.settingsError)).toBe("Database error: locked");
    expect(get(page.stores.settingsLoaded)).toBe(false);
    expect(await page.stores.saveSettings(get(page.stores.settings))).toBe(false);
    page.stores.setCaptureSource("microphone");
    expect(get(page.stores.captureSource)).toBe("microphone");
    expect(page.transport.callsOf("update_settings")).toEqual([]);

    page.transport.on("get_settings", stored());
    await page.stores.loadSettings();
    page.stores.setCaptureSource("microphone");
    const sent = page.transport.callsOf("update_settings");
    expect(sent).toHaveLength(1);
    expect(sent[0].settings).toMatchObject({ captureSource: "microphone", deviceId: "device-1", localLlmModel: "phi4Mini" });
  });

  it("the capture source is the stored setting: a save or a reload moves the recorder's source with it", async () => {
    page.transport.on("get_settings", stored({ captureSource: "loopback" })).on("update_settings", null);
    await page.stores.loadSettings();
    expect(get(page.stores.captureSource)).toBe("loopback");
    expect(await page.stores.saveSettings({ ...get(page.stores.settings), captureSource: "microphone" })).toBe(true);
    expect(get(page.stores.captureSource)).toBe("microphone");
    page.transport.on("get_settings", stored({ captureSource: "both" }));
    await page.stores.reloadSettings();
    expect(get(page.stores.captureSource)).toBe("both");
  });

  it("a load failure without a text gets the fallback", async () => {
    page.transport.on("get_settings", () => {
      throw { code: 1 };
    });
    await page.stores.loadSettings();
    expect(get(page.stores.settingsError)).toBe("Failed to load settings");
  });
});
