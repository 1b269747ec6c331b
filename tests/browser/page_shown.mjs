// What the page shows against what runs and what is stored, in a real browser against the
// real back end: a recording started from another tab shows here at once with its time and
// Stop, and a reload keeps it with its real elapsed time and its Stop; a transcript the quality gate
// rejected offers Retry and Re-transcribe (never a recap), its failure toast says what its
// banner says, and an English-only refusal is its own headline; a transcript with a missing
// part says so with Re-process, and a re-run of it the gate rejected says so on the
// finished meeting with Retry and Re-transcribe; a download pressed from the keyboard runs,
// its failed box goes once its model is in place, and leaving Settings then asks nothing;
// the Updates tab of a copy run from its build says as information that updates come to
// installed copies.
// Usage: node page_shown.mjs <tallywick> <fake whisper-cli> <output folder>
import { writeFileSync } from "node:fs";
import path from "node:path";
import { browserTest, importAudio, invoke, meetingStatus, placeModel, placeTool, sql, tone } from "./harness.mjs";

const t = browserTest("page_shown.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;
const script = path.join(scratch, "whisper-script.json");

/** What the fake recogniser says for every file: `texts` in turn. */
function recogniserSays(texts) {
  writeFileSync(script, JSON.stringify({ "*.wav": { texts } }));
}
recogniserSays(["We agreed to move the launch to Friday.", "Dana will send the figures.", "Any questions on the budget?"]);

const app = await t.app(exe, {
  env: {
    FAKE_WHISPER_SCRIPT: script,
    // Downloads go to a loopback port where nothing listens: they fail at once.
    TALLYWICK_TEST_DOWNLOADS: JSON.stringify({
      whisperModelRepository: "http://127.0.0.1:9/whisper/",
      llmPublisher: "http://127.0.0.1:9/llm/",
      diarizationReleases: "http://127.0.0.1:9/diar",
      sidecarReleases: "http://127.0.0.1:9/maker",
    }),
  },
  // The recogniser as the installation ships it, and only the English speech model.
  prepare: (home, dataDir) => {
    placeTool(dataDir, whisperFake, "whisper-cli");
    placeModel(dataDir, "ggml-small.en-q5_1.bin");
  },
});

let page;
let wholeId = 0;
const step = t.steps(() => page);
const toast = (text) => page.locator(".toasts .toast", { hasText: text }).last();
const topTimer = () => page.locator(".topbar .timer").textContent();
const header = () => page.locator(".detail .header");

const importTone = (name, secs) => importAudio(page, tone(path.join(scratch, `${name}.wav`), secs));

await t.run(async () => {
  page = await t.open(app);

  await step("a recording started from another tab shows here at once; a reload keeps it with its time and Stop", async () => {
    if (!t.pulse("recording")) return;
    // Started as another tab would start it: this page learns of it from the back end.
    await invoke(page, "start_capture", { config: { outputPath: "elsewhere.wav", enableVad: false, vadThreshold: 0.5, source: "microphone" } });
    await page.locator(".topbar").getByRole("button", { name: "Stop recording" }).waitFor({ timeout: 15000 });
    await page.waitForTimeout(3000);
    checks.check((await page.locator(".topbar .rec-label").textContent()).includes("REC"), "the top bar shows REC without a key pressed");
    checks.check((await topTimer()) >= "00:00:03", `the timer shows the time it has run (${await topTimer()})`);
    await out.shot(page, "01-started-elsewhere");

    await page.reload();
    await page.locator(".topbar").waitFor({ timeout: 30000 });
    const stop = page.locator(".topbar").getByRole("button", { name: "Stop recording" });
    await stop.waitFor({ timeout: 15000 });
    checks.check((await page.locator(".topbar .rec-label").textContent()).includes("REC"), "after the reload the top bar shows REC");
    checks.check((await topTimer()) >= "00:00:03", `and its real elapsed time (${await topTimer()})`);
    await out.shot(page, "02-recording-after-reload");
    await stop.click();
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).waitFor({ timeout: 30000 });
    const health = await invoke(page, "get_capture_health");
    checks.check(health.isCapturing === false, "its Stop stopped the recording the back end held");
    // The stop processes the new meeting and opens it: that ends before the next step.
    const recorded = (await invoke(page, "list_meetings", { limit: 50, offset: 0 }))[0];
    await meetingStatus(page, recorded.id, ["completed", "transcribed", "failed", "transcription-failed"], { every: 300 });
    await page.locator(".detail h1").waitFor({ timeout: 15000 });
  });

  let id = 0;
  await step("a rejected transcript offers Retry and Re-transcribe; an English-only refusal is its headline", async () => {
    id = await importTone("loop", 40);
    await page.locator(".banner-actions").getByRole("button", { name: "Process", exact: true }).click();
    await meetingStatus(page, id, ["completed", "transcribed", "failed", "transcription-failed"], { every: 300 });
    await toast("Meeting notes ready!").waitFor({ timeout: 15000 });
    // What the hard quality gate leaves: the rejected transcript, no recap.
    sql(
      app.dataDir,
      `UPDATE meetings SET status = 'transcription-failed', error_msg = 'Quality gate: phrase loop detected (4 repeated segments)' WHERE id = ${id};
       DELETE FROM recaps WHERE meeting_id = ${id};`,
    );
    await page.reload();
    await page.locator(`.sidebar [data-meeting-id="${id}"]`).click();
    await header().getByRole("button", { name: "Retry", exact: true }).waitFor({ timeout: 15000 });
    checks.check((await header().getByRole("button", { name: "Generate Summary" }).count()) === 0, "the main button is Retry, not Generate Summary");
    await page.getByRole("button", { name: "More actions" }).click();
    checks.check((await page.getByRole("menuitem", { name: "Regenerate AI Summary" }).count()) === 0, "the menu offers no recap of it");
    await out.shot(page, "03-rejected-offers-retry");
    await page.keyboard.press("Escape");
    await page.locator(".detail h1").click();

    const banner = page.locator(".detail .banner.danger");
    await banner.locator("select").selectOption("es");
    await banner.getByRole("button", { name: "Re-transcribe" }).click();
    await toast("understands English only").waitFor({ timeout: 60000 });
    const headline = page.locator(".detail .banner p", { hasText: "understands English only" }).first();
    await headline.waitFor({ timeout: 15000 });
    const said = (await headline.textContent()).replace(/\s+/g, " ");
    checks.check(said.includes("ggml-small-q5_1.bin") && !said.includes("may be corrupted"), `the refusal's reason is the headline (${said})`);
    await out.shot(page, "04-english-only-headline");
  });

  await step("a processing failure's toast says what the meeting's banner says", async () => {
    writeFileSync(script, JSON.stringify({ "*.wav": { mode: "fail" } }));
    await page.locator(".banner-actions").getByRole("button", { name: "Retry", exact: true }).click();
    const failed = toast("Processing failed");
    await failed.waitFor({ timeout: 60000 });
    const toastText = (await failed.textContent()).replace(/\s+/g, " ");
    const sentence = "The transcription engine failed to process the audio.";
    checks.check(toastText.includes(sentence) && !toastText.includes("exit code"), `the toast is the plain sentence (${toastText})`);
    await page.locator(".detail .banner p", { hasText: sentence }).first().waitFor({ timeout: 15000 });
    checks.check(true, "which the banner says too");
    await out.shot(page, "05-failure-toast-as-banner");
  });

  await step("a transcript with a missing part says so, with Re-process", async () => {
    recogniserSays(["We agreed to move the launch to Friday.", "Dana will send the figures.", "Any questions on the budget?"]);
    await page.locator(".toasts .toast").first().waitFor({ state: "detached", timeout: 15000 }).catch(() => undefined);
    const whole = await importTone("gap", 30);
    await page.locator(".banner-actions").getByRole("button", { name: "Process", exact: true }).click();
    await meetingStatus(page, whole, ["completed", "transcribed", "failed", "transcription-failed"], { every: 300 });
    await page.locator(".detail .header").getByRole("button", { name: "Process", exact: true }).waitFor({ state: "detached", timeout: 15000 });
    sql(app.dataDir, `UPDATE meetings SET error_msg = 'Part of the recording is missing from the transcript: 0:10–0:20.' WHERE id = ${whole};`);
    await page.reload();
    await page.locator(`.sidebar [data-meeting-id="${whole}"]`).click();
    const notice = page.locator(".detail .banner.missing-part");
    await notice.waitFor({ timeout: 15000 });
    checks.check((await notice.textContent()).includes("Part of the recording is missing from the transcript: 0:10–0:20."), "the detail view shows the missing part");
    const reprocess = notice.getByRole("button", { name: "Re-process" });
    checks.check(await reprocess.isVisible(), "with Re-process as the way on");
    await out.shot(page, "06-missing-part-notice");
    await reprocess.click();
    await toast("Meeting notes ready!").waitFor({ timeout: 60000 });
    checks.check(true, "Re-process runs the meeting again");
    wholeId = whole;
  });

  await step("a re-run the quality gate rejected keeps the finished meeting and says so, with Retry and Re-transcribe", async () => {
    // What the recogniser makes of silence: no speech the gate lets through.
    recogniserSays(["Subtitles by amara.org", "Thanks for watching!"]);
    await page.locator(".toasts .toast").first().waitFor({ state: "detached", timeout: 15000 }).catch(() => undefined);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Re-process transcript" }).click();
    const notice = page.locator(".detail .banner.rejected-run");
    await notice.waitFor({ timeout: 60000 });
    const stored = await invoke(page, "get_meeting", { id: wholeId });
    checks.check(stored.status === "completed" && !!stored.recap, `the meeting keeps its status and recap (${stored.status})`);
    const said = (await notice.textContent()).replace(/\s+/g, " ");
    checks.check(said.includes("The new transcript was rejected, so the earlier transcript and recap are kept. Quality score"), `the detail view says the re-run was rejected (${said})`);
    checks.check(
      (await notice.getByRole("button", { name: "Retry" }).isVisible()) && (await notice.getByRole("button", { name: "Re-transcribe" }).isVisible()),
      "with Retry and Re-transcribe as the way on",
    );
    await out.shot(page, "06b-rejected-rerun-notice");
    recogniserSays(["We agreed to move the launch to Friday.", "Dana will send the figures.", "Any questions on the budget?"]);
  });

  await step("a failed download's box goes once its model is in place; leaving asks nothing", async () => {
    await page.keyboard.press("Control+,");
    await page.getByText("Configure your meeting assistant").waitFor({ timeout: 15000 });
    const card = page.locator('[data-model-id="small"]');
    // Pressed from the keyboard: the download runs, the card's model is not chosen.
    await card.getByRole("button", { name: "Download" }).press("Enter");
    const box = page.locator(".failure", { hasText: "Download failed" });
    await box.waitFor({ timeout: 30000 });
    await out.shot(page, "07-download-failed");
    writeFileSync(path.join(app.dataDir, "models", "ggml-small-q5_1.bin"), "model");
    await card.getByText("✓ Downloaded").waitFor({ timeout: 15000 });
    checks.check((await box.count()) === 0, "the box went once the model was in place");
    await out.shot(page, "08-download-failed-gone");
    await page.getByRole("button", { name: "Go back" }).click();
    await page.locator(".topbar").waitFor({ timeout: 5000 });
    checks.check((await page.getByRole("alertdialog", { name: "Unsaved changes" }).count()) === 0, "leaving after a download asks about no unsaved change");
  });

  await step("the Updates tab of a copy run from its build says updates come to installed copies", async () => {
    await page.keyboard.press("Control+,");
    await page.getByText("Configure your meeting assistant").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Updates", exact: true }).click();
    await page.getByRole("button", { name: "Check for updates" }).click();
    const said = page.getByText("Updates come to installed copies of Tallywick");
    await said.waitFor({ timeout: 15000 });
    checks.check((await page.getByText("Update check failed").count()) === 0, "not as a failed check");
    await out.shot(page, "09-updates-from-build");
  });
});
