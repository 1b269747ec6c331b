// What the page says is so, in a real browser against the loopback account service: a
// recording made before any speech model is installed ends in a card that names the
// missing model and the way to Settings > Transcription; then, signed in with the
// rule-based recap mode, an imported meeting is processed while the account service
// counts the recap requests it gets, which must stay at none.
// Usage: node page_truth.mjs <tallywick> <fake_services> <fake whisper-cli> <output folder>
import path from "node:path";
import { browserTest, importAudio, invoke, meetingStatus, placeModel, placeTool, tone } from "./harness.mjs";

const t = browserTest("page_truth.mjs", ["tallywick", "fake_services", "fake whisper-cli", "output folder"]);
const [exe, servicesExe, whisperFake] = t.args;
const { checks, out, scratch } = t;
const account = { email: "tess@example.com", password: "correct-horse-battery", name: "Tess Rowan" };

const services = await t.services(servicesExe, [account]);
const app = await t.app(exe, {
  env: { ...services.appEnv, FAKE_WHISPER_LOG: path.join(scratch, "whisper.log") },
  // The speech recogniser as the installation ships it, and no speech model yet.
  prepare: (home, dataDir) => placeTool(dataDir, whisperFake, "whisper-cli"),
});

let page;

const statusOf = (id, statuses, timeout) => meetingStatus(page, id, statuses, { timeout, every: 500 });

const step = t.steps(() => page);

await t.run(async () => {
  page = await t.open(app, { account });

  await step("record with no speech model", async () => {
    if (!t.pulse("recording")) return;
    const sound = tone(path.join(scratch, "room.wav"), 6, { rate: 44100, channels: 2 });
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).click();
    await page.locator(".rec-label").waitFor({ timeout: 15000 });
    t.play(sound);
    await page.waitForFunction(() => document.querySelector(".timer")?.textContent >= "00:00:03", null, { timeout: 30000 });
    await page.getByRole("button", { name: "Stop recording" }).click();
    const card = page.locator(".sidebar [data-meeting-id]").first();
    await card.waitFor({ timeout: 30000 });
    const id = Number(await card.getAttribute("data-meeting-id"));
    const m = await statusOf(id, ["failed", "completed", "transcription-failed"]);
    checks.check(m.status === "failed", `without a model the processing fails (${m.status}: ${m.errorMsg})`);
    await card.click();
    const banner = page.locator(".detail .banner").first();
    await banner.waitFor({ timeout: 15000 });
    await banner.getByText("No speech model is installed yet").waitFor({ timeout: 15000 });
    const said = (await banner.textContent()).replace(/\s+/g, " ");
    checks.check(said.includes("Settings > Transcription"), "the card names the way to Settings > Transcription");
    checks.check(!said.includes("may be corrupted") && !said.includes("engine failed"), "the card does not blame the audio or the engine");
    await out.shot(page, "01-no-model-card");
    await banner.locator("summary", { hasText: "Technical details" }).click();
    checks.check((await banner.locator("pre").textContent()).includes("No Whisper model found"), "Technical details hold the back end's text");
    await out.shot(page, "02-no-model-details");
  });

  await step("rule-based mode sends no recap request", async () => {
    // The recap mode, chosen in the page as a user would.
    await page.keyboard.press("Control+,");
    await page.getByText("Configure your meeting assistant").waitFor();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "AI Summary", exact: true }).click();
    await page.locator(".choice", { hasText: "Rule-Based" }).click();
    await page.getByRole("button", { name: /^(Save Settings|✓ Saved)$/ }).click();
    await page.getByRole("button", { name: "✓ Saved" }).waitFor({ timeout: 15000 });
    checks.check((await invoke(page, "get_settings")).summaryMode === "rule-based", "the rule-based mode is saved");
    await page.keyboard.press("Escape");
    await page.locator(".topbar").waitFor({ timeout: 10000 });

    // A speech model now, so the meeting gets a transcript to recap.
    placeModel(app.dataDir, "ggml-small.en-q5_1.bin");
    const before = await services.requestCount("recap");
    const signedIn = await services.requestCount("/api/");
    checks.check(signedIn > 0, `the counter sees the account service's requests (${signedIn} so far)`);

    const id = await importAudio(page, tone(path.join(scratch, "standup.wav"), 12, { rate: 22050, channels: 2 }));
    const imported = await invoke(page, "get_meeting", { id });
    checks.check(Math.abs(imported.durationSecs - 12) < 0.01, `the import keeps its length (${imported.durationSecs} s)`);
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
    const m = await statusOf(id, ["completed", "failed", "transcription-failed"]);
    checks.check(m.status === "completed", `the meeting is processed (${m.status}${m.errorMsg ? `: ${m.errorMsg}` : ""})`);
    checks.check(m.recap?.source === "rule-based", `its recap was made on the device (${m.recap?.source})`);
    const ends = (m.transcript?.segments ?? []).map((s) => s.endSecs);
    checks.check(ends.length > 0 && Math.max(...ends) <= 12.05, `the transcript's times are the file's (last end ${Math.max(...ends)} s of 12 s)`);
    const after = await services.requestCount("recap");
    checks.check(after - before === 0, `the account service got no recap request (${after - before})`);
    await page.getByRole("tab", { name: "Summary" }).waitFor({ timeout: 30000 });
    await out.shot(page, "03-rule-based-recap");
    const card = page.locator(`.sidebar [data-meeting-id="${id}"]`);
    checks.check((await card.textContent()).includes("12s"), "the sidebar card shows the imported length");
  });
});
