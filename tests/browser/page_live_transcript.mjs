// A recording transcribed while it is made, in a real browser against the PulseAudio
// daemon: once the recording has passed its first chunk's end (six minutes), the top bar
// says beside the timer how far the transcript reaches ("Transcribed to 5:00"), and a page
// opened then says so too; after the stop the processing makes only the last chunk, and
// the words go from the top bar with the recording.
// Usage: node page_live_transcript.mjs <tallywick> <fake whisper-cli> <output folder>
import { readFileSync, existsSync } from "node:fs";
import path from "node:path";
import { browserTest, invoke, meetingStatus, placeModel, placeTool } from "./harness.mjs";

const t = browserTest("page_live_transcript.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;

const runsLog = path.join(scratch, "whisper-runs.jsonl");
const runs = () =>
  existsSync(runsLog)
    ? readFileSync(runsLog, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l).file)
    : [];

await t.run(async () => {
  if (!t.pulse("the recording transcribed as it is made")) return;
  const app = await t.app(exe, {
    env: { PATH: "/usr/bin:/bin", FAKE_WHISPER_LOG: runsLog },
    prepare: (home, dataDir) => placeModel(dataDir, "ggml-small.en-q5_1.bin"),
  });
  placeTool(app.dataDir, whisperFake, "whisper-cli");
  const page = await t.open(app);
  const step = t.steps(() => page);
  const words = page.locator(".topbar .live-words");

  await step("started with Ctrl+R, the recording shows no transcript before its first chunk ends", async () => {
    await page.locator(".topbar").waitFor();
    await page.keyboard.press("Control+r");
    await page.waitForFunction(() => document.querySelector(".topbar .rec-label")?.textContent === "REC", null, {
      timeout: 20000,
    });
    await page.waitForFunction(() => document.querySelector(".topbar .timer")?.textContent >= "00:00:05", null, {
      timeout: 20000,
    });
    checks.check((await words.count()) === 0, "nothing says a transcript yet");
    await out.shot(page, "01-recording");
  });

  await step("past six minutes the top bar says the transcript reaches 5:00", async () => {
    await words.waitFor({ timeout: 420000 });
    const text = (await words.textContent()).trim();
    checks.check(text === "Transcribed to 5:00", `the top bar says "${text}"`);
    checks.check(JSON.stringify(runs()) === JSON.stringify(["chunk_0.wav"]), `the first chunk alone ran (${runs()})`);
    const health = await invoke(page, "get_capture_health");
    checks.check(health.transcribedToSecs === 300, `the health says so for a page opened now (${health.transcribedToSecs})`);
    await out.shot(page, "02-transcribed-to");
  });

  await step("a page opened now shows it too", async () => {
    const second = await t.open(app);
    await second.locator(".topbar .live-words").waitFor({ timeout: 20000 });
    checks.check(
      (await second.locator(".topbar .live-words").textContent()).trim() === "Transcribed to 5:00",
      "the second page says how far the transcript reaches",
    );
    await out.shot(second, "03-second-page");
    await second.close();
  });

  await step("after the stop only the last chunk is made, and the words go with the recording", async () => {
    await page.keyboard.press("Control+r");
    await page.getByText("Recording stopped — processing...").waitFor({ timeout: 30000 });
    checks.check((await words.count()) === 0, "the top bar no longer says how far the transcript reaches");
    await page.waitForFunction(() => document.querySelectorAll("[data-meeting-id]").length > 0, null, { timeout: 30000 });
    const id = (await invoke(page, "list_meetings", { limit: 1, offset: 0 }))[0].id;
    const m = await meetingStatus(page, id, ["completed", "failed", "transcription-failed"], { timeout: 120000 });
    checks.check(m.status === "completed", `the meeting is processed (${m.status}: ${m.errorMsg})`);
    checks.check(
      JSON.stringify(runs()) === JSON.stringify(["chunk_0.wav", "chunk_1.wav"]),
      `after the stop only the last chunk ran (${runs()})`,
    );
    await out.shot(page, "04-processed");
  });
});
