// A meeting processed with "Auto-delete audio" on, in a real browser: once the run has
// deleted the recording the detail says so, offers nothing that needs the audio (no
// Re-process, Re-transcribe, Retry or player) and never calls the audio safe.
// Usage: node page_tellit.mjs <tallywick> <fake whisper-cli> <output folder>
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { browserTest, meetingStatus, placeModel, placeTool, sql, tone } from "./harness.mjs";

const t = browserTest("page_tellit.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;

const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

const script = path.join(scratch, "whisper-script.json");
writeFileSync(script, JSON.stringify({ "*.wav": { texts: ["We agreed to move the planning review to Thursday afternoon."] } }));
const app = await t.app(exe, {
  env: { PATH: "/usr/bin:/bin", FAKE_WHISPER_SCRIPT: script },
  prepare: (home, dataDir) => placeModel(dataDir, "ggml-small.en-q5_1.bin"),
});
placeTool(app.dataDir, whisperFake, "whisper-cli");

const wav = tone(path.join(app.dataDir, "audio", "meeting_1.wav"), 4, { freq: 300 });
sql(
  app.dataDir,
  `INSERT OR REPLACE INTO settings (key, value) VALUES ('auto_delete_audio', 'true');
   INSERT INTO meetings (uuid, title, started_at, duration_sec, audio_path, status) VALUES
     ('cccccccc-1111-4111-8111-000000000001', 'Planning review', ${q(new Date().toISOString())}, 4, ${q(wav)}, 'captured');`,
);

await t.run(async () => {
  const page = await t.open(app);
  const step = t.steps(() => page);
  const detail = page.locator(".detail");

  await step("the recording is processed from the keyboard and its audio is deleted after it", async () => {
    await page.locator(".sidebar [data-meeting-id]", { hasText: "Planning review" }).first().click();
    const process = detail.locator(".header").getByRole("button", { name: "Process" });
    await process.focus();
    await page.keyboard.press("Enter");
    const m = await meetingStatus(page, 1, ["completed", "failed", "transcription-failed"], { timeout: 60000 });
    checks.check(m.status === "completed", `the meeting is processed (${m.status}: ${m.errorMsg})`);
    checks.check(!existsSync(wav), "the run deleted the recording");
    checks.check(m.audioAvailable === false, "the detail answer says the recording is gone");
  });

  await step("the detail says the audio was deleted and offers no run", async () => {
    const gone = detail.locator(".audio-gone");
    await gone.waitFor({ timeout: 15000 });
    checks.check(
      (await gone.textContent()).includes("The audio of this meeting was deleted after processing"),
      "the banner says the audio was deleted after processing",
    );
    checks.check(!(await detail.textContent()).includes("Your audio is safe"), "nothing calls the audio safe");
    await out.shot(page, "01-audio-deleted");
    await page.getByRole("button", { name: "More actions" }).click();
    const menu = page.getByRole("menu");
    await menu.waitFor();
    const items = await menu.getByRole("menuitem").allTextContents();
    checks.check(!items.some((i) => /process/i.test(i)), `the menu offers no processing (${items.join(" | ")})`);
    checks.check(items.some((i) => i.includes("Regenerate AI Summary")), "a new summary, which needs no audio, is offered");
    await out.shot(page, "02-menu");
    await page.getByRole("button", { name: "More actions" }).click();
    for (const name of ["Retry", "Re-process", "Re-transcribe", "Process"])
      checks.check((await detail.getByRole("button", { name, exact: true }).count()) === 0, `no ${name} button`);
    await detail.getByRole("tab", { name: "Transcript" }).click();
    await detail.getByText("Thursday afternoon").first().waitFor({ timeout: 10000 });
    checks.check((await page.locator("audio").count()) === 0, "no player for a recording that is gone");
    await out.shot(page, "03-transcript");
  });
});
