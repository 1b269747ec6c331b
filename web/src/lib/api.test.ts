import { describe, expect, it } from "vitest";
import { freshPage } from "../test/page";

describe("lib: command layer", () => {
  it("sends each command by its back-end name with camelCase arguments", async () => {
    const { transport, api } = await freshPage();
    for (const c of [
      "start_capture",
      "list_meetings",
      "update_action_item",
      "create_action_item",
      "get_all_action_items",
      "download_whisperx",
      "tag_speaker",
      "retranscribe_meeting",
    ])
      transport.on(c, null);
    const config = { outputPath: "meeting_1.wav", enableVad: true, vadThreshold: 0.5, source: "both" as const };
    await api.start_capture(config);
    await api.list_meetings(50, 0);
    await api.update_action_item(3);
    await api.update_action_item(3, "New text");
    await api.create_action_item(7, "Call Ann");
    await api.get_all_action_items();
    await api.download_whisperx(null);
    await api.tag_speaker(4, "speaker_0", 9);
    await api.retranscribe_meeting(4, "de");
    expect(transport.calls).toEqual([
      { command: "start_capture", args: { config } },
      { command: "list_meetings", args: { limit: 50, offset: 0 } },
      { command: "update_action_item", args: { actionItemId: 3 } },
      { command: "update_action_item", args: { actionItemId: 3, text: "New text" } },
      { command: "create_action_item", args: { meetingId: 7, text: "Call Ann", owner: null, dueDate: null } },
      { command: "get_all_action_items", args: { statusFilter: null } },
      { command: "download_whisperx", args: { hfToken: null } },
      { command: "tag_speaker", args: { meetingId: 4, speakerLabel: "speaker_0", speakerId: 9 } },
      { command: "retranscribe_meeting", args: { meetingId: 4, languageOverride: "de" } },
    ]);
  });

  it("passes the back end's failure text through unchanged, also for commands nobody serves", async () => {
    const { transport, api } = await freshPage();
    transport.fail("get_meeting", "Meeting not found: 12");
    await expect(api.get_meeting(12)).rejects.toBe("Meeting not found: 12");
    await expect(api.cancel_processing(3)).rejects.toBe("Command cancel_processing not found");
  });

  it.each([
    ["text", "text"],
    [new Error("boom"), "boom"],
    [{ toString: (): string => "object" }, "object"],
    [undefined, "undefined"],
  ])("errorText(%s) is %s", async (value, expected) => {
    const { api } = await freshPage();
    expect(api.errorText(value)).toBe(expected);
  });

  it.each([
    ["No Whisper model found. Download a model in Settings, or use AI Summary.", true, false],
    ["Whisper model file not found: /m/ggml-small.bin", true, false],
    ["TRANSCRIPTION UNAVAILABLE: no whisper model downloaded", true, false],
    ["Local LLM model not found", false, true],
    ["llama-cli not found in bin", false, true],
    ["Local AI summary failed: exit 1", false, true],
    ["Network error: timeout", false, false],
    [null, false, false],
  ])("recognises %s by its fragments, ignoring letter case", async (text, whisper, local) => {
    const { api } = await freshPage();
    expect(api.isMissingWhisperModelError(text)).toBe(whisper);
    expect(api.isMissingLocalModelError(text)).toBe(local);
  });

  it("tests the capture texts case-sensitively", async () => {
    const { api } = await freshPage();
    expect(api.isAlreadyActive("A capture session is already active")).toBe(true);
    expect(api.isAlreadyActive("Already Active")).toBe(false);
    expect(api.isAlreadyStopped("already_stopped")).toBe(true);
    expect(api.isAlreadyStopped("ALREADY_STOPPED")).toBe(false);
  });

  it.each([
    [{ source: "none", content: "Hello there" }, null, true],
    [{ source: "whisper-local:small", content: "Transcription unavailable: no Whisper model downloaded" }, null, true],
    [{ source: "whisper-local:small", content: "Hello" }, "No Whisper model found", true],
    [null, "whisper model file not found", true],
    [{ source: "whisper-api", content: "Hello" }, "Network error", false],
    [null, null, false],
  ])("isTranscriptUnavailable(%o, %s) is %s", async (transcript, errorMsg, expected) => {
    const { api } = await freshPage();
    expect(api.isTranscriptUnavailable(transcript, errorMsg)).toBe(expected);
  });

  it("decodes the audio read-back into the file's bytes", async () => {
    const { transport, api } = await freshPage();
    const bytes = [0, 1, 127, 128, 200, 255];
    transport.on("read_audio_file", () => btoa(String.fromCharCode(...bytes)));
    const got = await api.read_audio_file("/a/b.wav");
    expect(Array.from(got)).toEqual(bytes);
    expect(transport.callsOf("read_audio_file")).toEqual([{ filePath: "/a/b.wav" }]);
  });

  it.each([
    ["/x/meeting.wav", "audio/wav"],
    ["/x/song.MP3", "audio/mpeg"],
    ["/x/a.m4a", "audio/mp4"],
    ["/x/a.aac", "audio/aac"],
    ["/x/a.flac", "audio/flac"],
    ["/x/a.OGG", "audio/ogg"],
    ["/x/noextension", "audio/wav"],
    ["/x/a.webm", "audio/wav"],
  ])("plays %s as %s", async (path, type) => {
    const { api } = await freshPage();
    expect(api.audioMimeType(path)).toBe(type);
  });

  it("answers the chosen dialog path whether the shell gives a text or an object, and null when cancelled", async () => {
    const { transport, api } = await freshPage();
    const answers: unknown[] = ["/a.wav", { path: "/b.wav" }, null];
    transport.on("plugin:dialog|open", () => answers.shift());
    const filter = [{ name: "Audio Files", extensions: ["wav"] }];
    expect(await api.openFileDialog(filter)).toBe("/a.wav");
    expect(await api.openFileDialog(filter)).toBe("/b.wav");
    expect(await api.openFileDialog(filter)).toBeNull();
    expect(transport.callsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: false, directory: false, filters: filter, title: "Import an audio file" },
    });
  });

  it("keeps an update's version, date and body, and installs only an update the updater still reports", async () => {
    const { transport, api } = await freshPage();
    transport.on("plugin:updater|check", { version: "0.2.0", rid: 5 });
    expect(await api.checkUpdate()).toEqual({ version: "0.2.0", date: null, body: null });

    transport.on("plugin:updater|download_and_install", (args) => {
      const channel = args.onEvent as string;
      transport.emit("updater://progress", { channel, event: "Started", data: { contentLength: 300 } });
      transport.emit("updater://progress", { channel, event: "Progress", data: { chunkLength: 100 } });
      transport.emit("updater://progress", { channel: "another", event: "Progress", data: { chunkLength: 7 } });
      transport.emit("updater://progress", { channel, event: "Finished" });
      return null;
    });
    const reports: [number, number][] = [];
    await api.downloadAndInstallUpdate((chunk, total) => reports.push([chunk, total]));
    expect(reports).toEqual([
      [0, 300],
      [100, 0],
    ]);
    expect(transport.listenerCount("updater://progress")).toBe(0);

    transport.on("plugin:updater|check", null);
    await expect(api.downloadAndInstallUpdate(() => undefined)).rejects.toThrow("No update available");
  });
});
