// The library's two lists that wait on the user, in a real browser: recordings waiting to
// process are announced in the notifications and "Resume all" processes them (the notice
// counts down and goes), and a meeting starred with the keyboard shows under Favorites.
// Usage: node page_waiting.mjs <tallywick> <fake whisper-cli> <output folder>
import { writeFileSync } from "node:fs";
import path from "node:path";
import { browserTest, earlierToday, invoke, meetingStatus, placeModel, placeTool, sql, tone } from "./harness.mjs";

const t = browserTest("page_waiting.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;

const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

// What the recogniser hears in every recording.
const script = path.join(scratch, "whisper-script.json");
writeFileSync(script, JSON.stringify({ "*.wav": { texts: ["We agreed to move the planning review to Thursday afternoon."] } }));
const app = await t.app(exe, {
  env: { PATH: "/usr/bin:/bin", FAKE_WHISPER_SCRIPT: script },
  prepare: (home, dataDir) => placeModel(dataDir, "ggml-small.en-q5_1.bin"),
});
placeTool(app.dataDir, whisperFake, "whisper-cli");

// Two recordings a crash and a missing model left without a transcript, one processed
// meeting, and one whose audio is gone: only the first two wait.
const audioDir = path.join(app.dataDir, "audio");
const wav = (name) => tone(path.join(audioDir, name), 4, { freq: 300 });
const at = (minutesAgo) => q(earlierToday(minutesAgo * 60_000).toISOString());
sql(
  app.dataDir,
  `INSERT INTO meetings (uuid, title, started_at, duration_sec, audio_path, status, error_msg) VALUES
     ('bbbbbbbb-1111-4111-8111-000000000001', 'Interrupted sync', ${at(30)}, 4, ${q(wav("a.wav"))}, 'failed',
      'Processing was interrupted (app restart). Click Retry to re-run.'),
     ('bbbbbbbb-1111-4111-8111-000000000002', 'Captured planning', ${at(20)}, 4, ${q(wav("b.wav"))}, 'captured', NULL),
     ('bbbbbbbb-1111-4111-8111-000000000003', 'Audio removed', ${at(10)}, 4, ${q(path.join(audioDir, "gone.wav"))}, 'captured', NULL),
     ('bbbbbbbb-1111-4111-8111-000000000004', 'Finished review', ${at(5)}, 4, ${q(wav("d.wav"))}, 'completed', NULL);
   INSERT INTO transcripts (uuid, meeting_id, language, content, source)
     VALUES ('bbbbbbbb-1111-4111-8111-000000000005', 4, 'en', 'We reviewed it.', 'whisper-local:small');`,
);

await t.run(async () => {
  const page = await t.open(app);
  const step = t.steps(() => page);
  const bell = page.getByRole("button", { name: "Notifications" });
  const panel = page.getByRole("dialog", { name: "Notifications" });

  await step("the notifications announce the two recordings that can be processed", async () => {
    await page.locator(".bell .badge").waitFor({ timeout: 15000 });
    await bell.click();
    await panel.getByText("2 recordings waiting to process").waitFor({ timeout: 10000 });
    checks.check(await panel.getByText("Audio is safe — tap to transcribe.").isVisible(), "the notice says the audio is safe");
    await out.shot(page, "01-resume-notice");
  });

  await step("Resume all, pressed with the keyboard, processes both and the notice goes", async () => {
    const resume = panel.getByRole("button", { name: "Resume all" });
    await resume.focus();
    await page.keyboard.press("Enter");
    for (const id of [1, 2]) {
      const m = await meetingStatus(page, id, ["completed", "transcription-failed"], { timeout: 60000 });
      checks.check(m.status === "completed", `meeting ${id} is processed (${m.status}: ${m.errorMsg})`);
    }
    await panel.getByText("No pending notifications").waitFor({ timeout: 15000 });
    checks.check((await page.locator(".bell .badge").count()) === 0, "the bell shows no count once nothing waits");
    const left = await invoke(page, "list_resumable_meetings");
    checks.check(Array.isArray(left) && left.length === 0, "nothing is left waiting");
    await out.shot(page, "02-resumed");
    await page.keyboard.press("Escape");
    await bell.click();
  });

  await step("a meeting starred from the list shows under Favorites", async () => {
    const favorites = page.locator(".sidebar").getByRole("button", { name: "Favorites", exact: true });
    await favorites.click();
    await page.locator(".sidebar").getByText("No favorites yet").waitFor({ timeout: 10000 });
    await page.locator(".sidebar").getByRole("button", { name: "All", exact: true }).click();
    const card = page.locator(".sidebar [data-meeting-id]", { hasText: "Captured planning" });
    await card.waitFor({ timeout: 10000 });
    const star = card.getByRole("button", { name: "Add to favorites" });
    await star.focus();
    await page.keyboard.press("Enter");
    await card.getByRole("button", { name: "Remove from favorites" }).waitFor({ timeout: 10000 });
    await favorites.click();
    const favourite = page.locator(".sidebar [data-meeting-id]", { hasText: "Captured planning" });
    await favourite.waitFor({ timeout: 10000 });
    checks.check((await page.locator(".sidebar [data-meeting-id]").count()) === 1, "Favorites lists the one starred meeting");
    await out.shot(page, "03-favorites");
  });
});
