import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";

describe("stores: recording", () => {
  let page: Page;
  beforeEach(async () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2025-03-10T09:00:00Z"));
    page = await freshPage();
    page.transport.on("update_tray_tooltip", null).on("list_meetings", []);
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const s = () => page.stores;
  const toast = () => {
    const t = get(s().toasts).at(-1);
    return t ? [t.message, t.type, t.timeout] : null;
  };
  const tooltips = () => page.transport.callsOf("update_tray_tooltip").map((a) => a.text);

  it("start: the request, the state before the answer, timers, toast and tooltip", async () => {
    let statusDuringCall = "";
    page.transport.on("start_capture", () => {
      statusDuringCall = get(s().captureStatus);
      return { sessionId: "s", startedAt: "t" };
    });
    page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: true });
    s().setCaptureSource("microphone");
    await s().startRecording(false, 0.35);
    expect(page.transport.callsOf("start_capture")).toEqual([
      { config: { outputPath: `meeting_${Date.parse("2025-03-10T09:00:00Z")}.wav`, enableVad: false, vadThreshold: 0.35, source: "microphone" } },
    ]);
    expect(statusDuringCall).toBe("recording");
    expect(toast()).toEqual(["Recording started", "info", 3000]);
    expect(tooltips()).toEqual(["Tallywick — Recording..."]);
    // The health is asked at once, twice more in the first second, then every 5 s.
    await settle();
    expect(page.transport.callsOf("get_capture_health")).toHaveLength(1);
    expect(get(s().loopbackSilent)).toBe(true);
    vi.advanceTimersByTime(1000);
    expect(page.transport.callsOf("get_capture_health")).toHaveLength(3);
    vi.advanceTimersByTime(3000);
    expect(get(s().elapsedSeconds)).toBe(4);
    expect(page.transport.callsOf("get_capture_health")).toHaveLength(3);
    vi.advanceTimersByTime(1000);
    await settle();
    expect(page.transport.callsOf("get_capture_health")).toHaveLength(4);
  });

  describe("a start whose devices deliver no audio yet (suspended)", () => {
    const waiting = { isCapturing: true, loopbackSilent: false, kind: "manual", audioFlowing: false };
    const startWithoutAudio = async () => {
      let startingDuringCall = false;
      page.transport.on("start_capture", () => {
        startingDuringCall = get(s().captureStarting);
        return { sessionId: "s", startedAt: "2025-03-10T09:00:05Z", audioFlowing: false };
      });
      page.transport.on("get_capture_health", waiting);
      await s().startRecording(true, 0.5);
      return startingDuringCall;
    };

    it("says Starting… with no timer until the audio flows, then REC counts from the file's start", async () => {
      expect(await startWithoutAudio()).toBe(true);
      expect(get(s().captureStatus)).toBe("recording");
      expect(get(s().captureStarting)).toBe(true);
      vi.advanceTimersByTime(3000);
      await settle();
      expect(get(s().captureStarting)).toBe(true);
      expect(get(s().elapsedSeconds)).toBe(0);
      expect(toast()).toBeNull();
      expect(tooltips()).toEqual([]);
      expect(page.transport.callsOf("get_capture_health")).toHaveLength(6);

      page.transport.on("get_capture_health", { ...waiting, audioFlowing: true, startedAt: "2025-03-10T09:00:03Z", elapsedSecs: 0.2 });
      vi.advanceTimersByTime(500);
      await settle();
      expect(get(s().captureStarting)).toBe(false);
      expect(toast()).toEqual(["Recording started", "info", 3000]);
      expect(tooltips()).toEqual(["Tallywick — Recording..."]);
      vi.advanceTimersByTime(3000);
      expect(get(s().elapsedSeconds)).toBe(3);
      // The regular poll from then on.
      const asked = page.transport.callsOf("get_capture_health").length;
      vi.advanceTimersByTime(5000);
      await settle();
      expect(page.transport.callsOf("get_capture_health")).toHaveLength(asked + 1);
    });

    it("a stop while it waits ends the wait", async () => {
      await startWithoutAudio();
      page.transport.on("stop_capture", { meetingId: null });
      await s().stopRecording();
      expect(get(s().captureStatus)).toBe("idle");
      expect(get(s().captureStarting)).toBe(false);
      const asked = page.transport.callsOf("get_capture_health").length;
      vi.advanceTimersByTime(5000);
      await settle();
      expect(page.transport.callsOf("get_capture_health")).toHaveLength(asked);
    });

    it("a page opened meanwhile waits the same way", async () => {
      page.transport.on("get_capture_health", waiting);
      await s().showRunningRecording();
      expect(get(s().captureStatus)).toBe("recording");
      expect(get(s().captureStarting)).toBe(true);
      page.transport.on("get_capture_health", { ...waiting, audioFlowing: true, startedAt: "2025-03-10T08:59:58Z", elapsedSecs: 2.5 });
      vi.advanceTimersByTime(500);
      await settle();
      expect(get(s().captureStarting)).toBe(false);
      expect(get(s().elapsedSeconds)).toBe(2);
    });
  });

  it("a recording that ends on its own shows the error, stops its timer and is finished", async () => {
    page.transport.on("start_capture", { sessionId: "s", startedAt: "t" });
    page.transport.on("get_capture_health", {
      isCapturing: false,
      loopbackSilent: false,
      error: "Audio I/O error: No space left on device (os error 28)",
    });
    const answer = "Recording stopped early: Audio I/O error: No space left on device (os error 28). The audio recorded until then was kept.";
    page.transport.fail("stop_capture", answer);
    await s().startRecording(true, 0.5);
    // Asked at once after the start: no timer runs on for seconds first.
    await settle();
    expect(get(s().elapsedSeconds)).toBe(0);
    expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
    expect(get(s().captureStatus)).toBe("idle");
    expect(get(s().captureError)).toBe(answer);
    expect(toast()).toEqual([answer, "error", 5000]);
    // The timer and the health poll have stopped.
    vi.advanceTimersByTime(20000);
    await settle();
    expect(get(s().elapsedSeconds)).toBe(0);
    expect(page.transport.callsOf("get_capture_health")).toHaveLength(1);
    expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
  });

  it.each([
    ["manual", "manual", "A recording is already in progress — click stop to end it", 95],
    ["automatic", "automatic", "Auto-recording already in progress — click stop to end it", 95],
    ["unknown (no health)", null, "A recording is already in progress — click stop to end it", 0],
  ])("start while a recording runs (%s) shows that one, named, with its real elapsed time", async (_, kind, notice, since) => {
    page.transport.fail("start_capture", "Audio I/O error: A capture session is already active");
    if (kind) page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: false, kind, elapsedSecs: 95.4 });
    await s().startRecording(true, 0.5);
    expect(get(s().captureStatus)).toBe("recording");
    expect(get(s().captureError)).toBeNull();
    expect(toast()).toEqual([notice, "info", 5000]);
    vi.advanceTimersByTime(3000);
    expect(get(s().elapsedSeconds)).toBe(since + 3);
  });

  describe("a page opened while the program records", () => {
    const health = (extra: object) => page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: false, ...extra });

    it.each([
      ["manual", { kind: "manual", startedAt: "2025-03-10T08:58:20Z", elapsedSecs: 100.2 }, "recording", 100, null],
      ["automatic, by its start alone", { kind: "automatic", appName: "Zoom", startedAt: "2025-03-10T08:57:43Z" }, "recording", 137, "Zoom"],
      ["a provisional warm-up", { kind: "warmup", appName: "Zoom", startedAt: "2025-03-10T08:59:50Z", elapsedSecs: 10 }, "idle", 0, null],
    ])("%s", async (_, extra, status, elapsed, app) => {
      health(extra);
      await s().showRunningRecording();
      expect(get(s().captureStatus)).toBe(status);
      expect(get(s().elapsedSeconds)).toBe(elapsed);
      if (status === "idle") return;
      // The top bar's "Auto · <app>" and the tooltip, as the start's event set them.
      expect(get(s().detectedApp)).toBe(app);
      expect(tooltips()).toEqual([app ? `Tallywick — Recording (${app})` : "Tallywick — Recording..."]);
      vi.advanceTimersByTime(2000);
      expect(get(s().elapsedSeconds)).toBe(elapsed + 2);
      // Its Stop stops it.
      page.transport.on("stop_capture", { meetingId: null });
      await s().toggleRecording();
      expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
      expect(get(s().captureStatus)).toBe("idle");
    });

    it("nothing running, or no answer, leaves the page idle", async () => {
      page.transport.on("get_capture_health", { isCapturing: false, loopbackSilent: false });
      await s().showRunningRecording();
      expect(get(s().captureStatus)).toBe("idle");
      page.transport.fail("get_capture_health", "boom");
      await s().showRunningRecording();
      expect(get(s().captureStatus)).toBe("idle");
    });

    it("a recording that ended on its own meanwhile is finished and its cause shown", async () => {
      health({ isCapturing: false, error: "Audio I/O error: device lost" });
      page.transport.on("stop_capture", { meetingId: null });
      await s().showRunningRecording();
      await settle();
      expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
      expect(get(s().captureStatus)).toBe("idle");
      expect(get(s().captureError)).toBe("Audio I/O error: device lost");
    });
  });

  it("a start whose capture is found ended at once shows its failure without a started toast", async () => {
    page.transport.on("start_capture", { sessionId: "s", startedAt: "2025-03-10T09:00:00Z" });
    page.transport.on("get_capture_health", { isCapturing: false, loopbackSilent: false, error: "No sound server is running" });
    page.transport.fail("stop_capture", "No sound server is running (PulseAudio or PipeWire)");
    await s().startRecording(true, 0.5);
    await settle();
    expect(get(s().toasts).map((t) => t.message)).toEqual(["No sound server is running (PulseAudio or PipeWire)"]);
  });

  it("a start found ended a moment later takes its started toast back", async () => {
    page.transport.on("start_capture", { sessionId: "s", startedAt: "2025-03-10T09:00:00Z" });
    let ended = false;
    page.transport.on("get_capture_health", () => (ended ? { isCapturing: false, loopbackSilent: false, error: "Device lost" } : { isCapturing: true, loopbackSilent: false }));
    page.transport.fail("stop_capture", "Device lost");
    await s().startRecording(true, 0.5);
    expect(toast()?.[0]).toBe("Recording started");
    ended = true;
    vi.advanceTimersByTime(250);
    await settle();
    expect(get(s().toasts).map((t) => t.message)).toEqual(["Device lost"]);
  });

  it("a start failure goes back to idle and shows the text twice: toast and capture error for 10 s", async () => {
    page.transport.fail("start_capture", "No microphone found");
    await s().startRecording(true, 0.5);
    expect(get(s().captureStatus)).toBe("idle");
    expect(toast()).toEqual(["No microphone found", "error", 5000]);
    expect(get(s().captureError)).toBe("No microphone found");
    vi.advanceTimersByTime(9999);
    expect(get(s().captureError)).toBe("No microphone found");
    vi.advanceTimersByTime(1);
    expect(get(s().captureError)).toBeNull();
  });

  it("stop: idle, list reloaded, the new meeting processed and then opened", async () => {
    page.transport.on("start_capture", {}).on("stop_capture", { meetingId: 7 });
    page.transport.on("process_meeting", { id: 7, title: "Meeting 7", actionItems: [] });
    await s().startRecording(true, 0.5);
    vi.advanceTimersByTime(5000);
    await s().stopRecording();
    expect(get(s().captureStatus)).toBe("idle");
    expect(page.transport.calls.map((c) => c.command)).toContain("list_meetings");
    expect(toast()).toEqual(["Recording stopped — processing...", "info", 3000]);
    expect(tooltips().at(-1)).toBe("Tallywick");
    await settle();
    expect(page.transport.callsOf("process_meeting")).toEqual([{ meetingId: 7 }]);
    expect(get(s().selectedMeeting)?.id).toBe(7);
    vi.advanceTimersByTime(10_000);
    expect(get(s().elapsedSeconds)).toBe(5); // the timer stopped, the value stays
  });

  it("stop without a meeting id processes nothing", async () => {
    page.transport.on("stop_capture", { meetingId: null });
    await s().stopRecording();
    await settle();
    expect(page.transport.callsOf("process_meeting")).toEqual([]);
  });

  it.each([
    ["already_stopped", "Meeting already saved by auto-detect — check your meeting list", "info", 5000, null],
    ["ALREADY_STOPPED", "ALREADY_STOPPED", "error", 5000, "ALREADY_STOPPED"],
    [
      "Recording was too short to be a meeting — discarded as likely notification sound.",
      "Recording was too short to be a meeting — discarded as likely notification sound.",
      "error",
      5000,
      "Recording was too short to be a meeting — discarded as likely notification sound.",
    ],
  ])("stop failing with %s", async (text, message, type, timeout, captureError) => {
    page.transport.fail("stop_capture", text);
    s().captureStatus.set("recording");
    await s().stopRecording();
    expect(get(s().captureStatus)).toBe("idle");
    expect(toast()).toEqual([message, type, timeout]);
    expect(get(s().captureError)).toBe(captureError);
    expect(tooltips()).toEqual(["Tallywick"]);
    expect(page.transport.callsOf("list_meetings")).toHaveLength(captureError === null ? 1 : 0);
  });

  it("Ctrl+R starts with the settings' VAD values, then stops", async () => {
    page.transport.on("start_capture", {}).on("stop_capture", {});
    s().settings.update((v) => ({ ...v, enableVad: false, vadThreshold: 0.7 }));
    const prevent = vi.fn();
    expect(s().handleAppKey({ key: "r", ctrlKey: true, preventDefault: prevent })).toBe(true);
    await settle();
    expect(page.transport.callsOf("start_capture")[0].config).toMatchObject({ enableVad: false, vadThreshold: 0.7 });
    s().handleAppKey({ key: "r", ctrlKey: true, preventDefault: prevent });
    await settle();
    expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
    expect(prevent).toHaveBeenCalledTimes(2);
    expect(s().handleAppKey({ key: "R", ctrlKey: true, preventDefault: prevent })).toBe(false);
  });

  describe("automatic recording events", () => {
    beforeEach(() => {
      s().listenAutoRecordingEvents();
    });
    const emit = (event: string, payload: unknown) => page.transport.emit(event, payload);

    it("started, then stopped with a meeting", async () => {
      // Its file began with the warm-up, 30 s before detection confirmed the meeting.
      emit("auto-recording-started", { appName: "Zoom", sessionId: "s1", startedAt: "2025-03-10T08:59:30Z", pid: 4 });
      expect(get(s().captureStatus)).toBe("recording");
      expect(get(s().detectedApp)).toBe("Zoom");
      expect(toast()).toEqual(["Zoom meeting detected — recording started", "info", 4000]);
      expect(tooltips()).toEqual(["Tallywick — Recording (Zoom)"]);
      expect(get(s().elapsedSeconds)).toBe(30);
      vi.advanceTimersByTime(2000);
      expect(get(s().elapsedSeconds)).toBe(32);
      emit("auto-recording-stopped", { appName: "Zoom", meetingId: 9 });
      expect(get(s().captureStatus)).toBe("idle");
      expect(get(s().detectedApp)).toBeNull();
      expect(toast()).toEqual(["Zoom meeting ended — processing recording...", "info", 4000]);
      expect(page.transport.callsOf("list_meetings")).toHaveLength(1);
      expect(page.transport.callsOf("process_meeting")).toEqual([]);
      expect(tooltips().at(-1)).toBe("Tallywick");
    });

    it("started: a page whose clock is behind the program's counts from the seconds the program names", () => {
      // By this page's clock the start lies ahead; the warm-up ran 30 s by the program's.
      emit("auto-recording-started", { appName: "Zoom", sessionId: "s1", startedAt: "2025-03-10T09:00:40Z", elapsedSecs: 30.4 });
      expect(get(s().elapsedSeconds)).toBe(30);
    });

    it("stopped with an error shows it for 6 s and as the capture error", () => {
      emit("auto-recording-stopped", { appName: "Teams", error: "Device lost" });
      expect(toast()).toEqual(["Teams recording failed: Device lost", "error", 6000]);
      expect(get(s().captureError)).toBe("Device lost");
      expect(page.transport.callsOf("list_meetings")).toEqual([]);
    });

    it("stopped while still finalising reloads the list 2 s later", () => {
      emit("auto-recording-stopped", { appName: "Teams", cycled: true });
      expect(toast()).toEqual(["Teams meeting ended — finalizing recording...", "info", 3000]);
      vi.advanceTimersByTime(1999);
      expect(page.transport.callsOf("list_meetings")).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(page.transport.callsOf("list_meetings")).toHaveLength(1);
    });

    it("discarded goes back to idle without a toast", () => {
      emit("auto-recording-started", { appName: "Slack", sessionId: "s", startedAt: "t" });
      const before = get(s().toasts).length;
      emit("auto-recording-discarded", { appName: "Slack", durationSecs: 4, reason: "too short" });
      expect(get(s().captureStatus)).toBe("idle");
      expect(get(s().toasts)).toHaveLength(before);
      expect(tooltips().at(-1)).toBe("Tallywick");
    });

    it("a prompt is shown; both buttons close it whatever the unserved commands answer", async () => {
      emit("auto-recording-prompt", { promptId: "p1", appName: "Meet", detectedAt: "t" });
      expect(get(s().autoDetectPrompt)?.promptId).toBe("p1");
      expect(get(s().detectedApp)).toBe("Meet");
      expect(toast()).toEqual(["Meet meeting detected", "info", 5000]);
      await s().acceptMeetingPrompt("p1");
      expect(get(s().autoDetectPrompt)).toBeNull();
      expect(get(s().detectedApp)).toBeNull();
      expect(toast()).toEqual(["Command start_prompted_auto_recording not found", "error", 5000]);
      emit("auto-recording-prompt", { promptId: "p2", appName: "Meet" });
      const count = get(s().toasts).length;
      await s().dismissMeetingPrompt("p2");
      expect(get(s().autoDetectPrompt)).toBeNull();
      expect(get(s().toasts)).toHaveLength(count);
      expect(page.transport.callsOf("dismiss_auto_recording_prompt")).toEqual([{ promptId: "p2" }]);
    });

    it("stopping the subscriptions ends all four", () => {
      s().stopAutoRecordingEvents();
      for (const e of ["auto-recording-started", "auto-recording-stopped", "auto-recording-discarded", "auto-recording-prompt"])
        expect(page.transport.listenerCount(e)).toBe(0);
    });
  });

  describe("a recording started or stopped from another page", () => {
    beforeEach(() => {
      s().listenAutoRecordingEvents();
      page.transport.on("start_capture", { sessionId: "s", startedAt: "2025-03-10T09:00:00Z" });
    });
    const emit = (event: string, payload: unknown) => page.transport.emit(event, payload);
    const startHere = async () => {
      page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: false, kind: "manual" });
      await s().startRecording(true, 0.5);
      await settle();
    };

    it("a stop elsewhere, told by its event or found by the health poll, leaves this page idle", async () => {
      for (const how of ["event", "poll"]) {
        await startHere();
        expect(get(s().captureStatus)).toBe("recording");
        const lists = page.transport.callsOf("list_meetings").length;
        if (how === "event") {
          emit("capture-stopped", { meetingId: 4 });
        } else {
          page.transport.on("get_capture_health", { isCapturing: false, loopbackSilent: false });
          vi.advanceTimersByTime(5000);
          await settle();
        }
        await settle();
        expect(get(s().captureStatus), how).toBe("idle");
        expect(toast(), how).toEqual(["The recording was stopped in another window.", "info", 4000]);
        expect(page.transport.callsOf("list_meetings").length, how).toBe(lists + 1);
        // The timer stopped with it.
        const shown = get(s().elapsedSeconds);
        vi.advanceTimersByTime(3000);
        expect(get(s().elapsedSeconds), how).toBe(shown);
      }
    });

    it("this page's own stop is not told as another window's", async () => {
      await startHere();
      page.transport.on("stop_capture", () => {
        emit("capture-stopped", { meetingId: null });
        return { meetingId: null, durationSecs: 3 };
      });
      await s().stopRecording();
      await settle();
      expect(get(s().captureStatus)).toBe("idle");
      expect(get(s().toasts).map((t) => t.message)).not.toContain("The recording was stopped in another window.");
    });

    it("a start elsewhere shows that recording here with its elapsed time", async () => {
      page.transport.on("get_capture_health", {
        isCapturing: true,
        loopbackSilent: false,
        kind: "manual",
        audioFlowing: true,
        startedAt: "2025-03-10T08:59:50Z",
        elapsedSecs: 10,
      });
      emit("capture-started", {});
      await settle();
      expect(get(s().captureStatus)).toBe("recording");
      expect(get(s().elapsedSeconds)).toBe(10);
    });
    it("how far the recording is transcribed follows its events and the health, and goes with the stop", async () => {
      emit("live-transcript", { transcribedToSecs: 300 });
      expect(get(s().transcribedToSecs), "nothing is recording here").toBe(0);
      await startHere();
      emit("live-transcript", { transcribedToSecs: 570 });
      expect(get(s().transcribedToSecs)).toBe(570);
      // A page opened later learns it from the health.
      page.transport.on("get_capture_health", {
        isCapturing: true,
        loopbackSilent: false,
        kind: "manual",
        transcribedToSecs: 840,
      });
      vi.advanceTimersByTime(5000);
      await settle();
      expect(get(s().transcribedToSecs)).toBe(840);
      emit("capture-stopped", { meetingId: 4 });
      await settle();
      expect(get(s().transcribedToSecs)).toBe(0);
    });
  });

  it("the detector switch takes the answer and says so; a failure keeps the old value", async () => {
    page.transport.on("toggle_auto_detect", (a) => a.enabled);
    await s().setAutoDetect(true);
    expect(get(s().autoDetectEnabled)).toBe(true);
    expect(toast()).toEqual(["Meeting auto-detection enabled", "info", 3000]);
    s().detectedApp.set("Zoom");
    await s().setAutoDetect(false);
    expect(get(s().detectedApp)).toBeNull();
    expect(toast()).toEqual(["Meeting auto-detection disabled", "info", 3000]);
    page.transport.fail("toggle_auto_detect", "poisoned lock: another task failed inside");
    await s().setAutoDetect(true);
    expect(get(s().autoDetectEnabled)).toBe(false);
    expect(toast()).toEqual(["poisoned lock: another task failed inside", "error", 5000]);
  });

  it("import: a cancelled dialog calls nothing and says so; a chosen file is imported and opened", async () => {
    const answers: unknown[] = [null, "/home/u/call.wav"];
    page.transport.on("plugin:dialog|open", () => answers.shift());
    page.transport.on("import_audio", 12).on("get_meeting", { id: 12, title: "Imported: call", actionItems: [] });
    await s().importAudioFile();
    expect(page.transport.callsOf("import_audio")).toEqual([]);
    expect(toast()).toEqual(["Import cancelled: no file chosen", "info", 3000]);
    await s().importAudioFile();
    expect(page.transport.callsOf("plugin:dialog|open")[1]).toEqual({
      options: {
        multiple: false,
        directory: false,
        filters: [{ name: "Audio Files", extensions: ["wav", "mp3", "ogg", "flac", "m4a", "webm"] }],
        title: "Import an audio file", // the desktop's chooser has a title
      },
    });
    expect(page.transport.callsOf("import_audio")).toEqual([{ filePath: "/home/u/call.wav" }]);
    expect(get(s().selectedMeeting)?.id).toBe(12);
    expect(get(s().toasts).map((t) => t.message)).toContain("Audio imported — press Process to transcribe it");
    page.transport.fail("import_audio", "Unsupported audio format");
    answers.push("/x.txt");
    await s().importAudioFile();
    expect(toast()).toEqual(["Import failed: Unsupported audio format", "error", 5000]);
    // A refusal of the file is its reason alone.
    page.transport.fail("import_audio", "Storage I/O error: The file holds no audio: /x.wav");
    answers.push("/x.wav");
    await s().importAudioFile();
    expect(toast()).toEqual(["The file holds no audio: /x.wav", "error", 5000]);
  });

  it.each([
    [0, "0:00"],
    [2550, "42:30"],
    [3750, "1:02:30"],
  ])("says the transcript reaches %i seconds as %s", async (secs, text) => {
    expect(s().formatTranscribedTo(secs)).toBe(text);
  });

  it.each([
    [0, "00:00:00"],
    [3725, "01:02:05"],
    [360000, "100:00:00"],
  ])("shows %i seconds as %s", async (secs, text) => {
    expect(s().formatElapsed(secs)).toBe(text);
  });
});
