// The page as a person meets it, a second look, in a real browser against the real back end:
// a meeting that could not be transcribed offers what fixes it and never a recap of its
// placeholder; Settings asks before unsaved changes are dropped, shows a running recording
// with its stop and names a proxy address that cannot be used; a word typed right after
// Ctrl+K lands whole; an import of a WAV with no samples is refused with its reason alone;
// Re-transcribe in Spanish with only an English-only model names the model to get; a placed
// model file shows without leaving the tab; Delete waits for processing; a day note's
// editor takes the focus; one minute rule; the file dialog's Escape after "Cancel" on the
// replace question; a recording without a sound server; and the connection notices (no
// token, a program that stopped).
// Usage: node page_second_look.mjs <tallywick> <fake whisper-cli> <output folder>
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { homedir } from "node:os";
import path from "node:path";
import { browserTest, chooseImport, emptyWav, importAudio, invoke, meetingStatus, openFromSidebar, openPage, placeTool, sql, tone } from "./harness.mjs";

const t = browserTest("page_second_look.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;
const whisperLog = path.join(scratch, "whisper.log");

// The program's home is the test's folder, where the page's own file dialog may list and
// save; the sound server's cookie stays where its daemon put it.
const home = t.home();
const homeEnv = { HOME: home, PULSE_COOKIE: process.env.PULSE_COOKIE ?? path.join(homedir(), ".config", "pulse", "cookie") };
let app = await t.app(exe, {
  home,
  // The recogniser as the installation ships it, and no speech model yet.
  env: { ...homeEnv, FAKE_WHISPER_LOG: whisperLog },
  prepare: (home, dataDir) => placeTool(dataDir, whisperFake, "whisper-cli"),
  keepHome: true,
});

let page;

const statusOf = (id, statuses, timeout) => meetingStatus(page, id, statuses, { timeout, every: 300 });

const step = t.steps(() => page);

const toast = (text) => page.locator(".toasts .toast", { hasText: text });
const whisperRuns = () => (existsSync(whisperLog) ? readFileSync(whisperLog, "utf8").trim().split("\n").filter(Boolean).length : 0);

async function openSettings() {
  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor({ timeout: 15000 });
}

await t.run(async () => {
  page = await t.open(app);
  let id = 0;

  await step("a meeting that could not be transcribed offers Process, and a recap of its placeholder is refused", async () => {
    id = await importAudio(page, tone(path.join(scratch, "budget.wav"), 8));
    await page.locator(".banner-actions").getByRole("button", { name: "Process", exact: true }).click();
    const failed = await statusOf(id, ["failed", "completed", "transcription-failed"]);
    checks.check(failed.status === "failed" && failed.transcript?.source === "none", `no speech model: the run fails and leaves the placeholder (${failed.status}, ${failed.transcript?.source})`);
    const header = page.locator(".detail .header");
    await header.getByRole("button", { name: "Process", exact: true }).waitFor({ timeout: 15000 });
    checks.check((await header.getByRole("button", { name: "Generate Summary" }).count()) === 0, "the primary button is Process, not Generate Summary");
    checks.check(await page.locator(".banner-actions").getByRole("button", { name: "Retry", exact: true }).isVisible(), "the Retry banner stays");
    await out.shot(page, "01-placeholder-offers-process");
    let refusal = "";
    try {
      await invoke(page, "regenerate_recap", { meetingId: id });
    } catch (e) {
      refusal = String(e.message ?? e);
    }
    const after = await invoke(page, "get_meeting", { id });
    checks.check(refusal.includes("Download a speech model"), `a recap of the placeholder is refused with what to do (${refusal})`);
    checks.check(after.status === "failed" && !after.recap && after.title === "Imported: budget", `and nothing changed (${after.status}, ${after.title})`);
  });

  await step("Re-transcribe in Spanish with only the English model names the multilingual model", async () => {
    writeFileSync(path.join(app.dataDir, "models", "ggml-small.en-q5_1.bin"), "model");
    sql(app.dataDir, `UPDATE meetings SET status = 'transcription-failed', error_msg = 'Quality gate: phrase loop detected' WHERE id = ${id};`);
    await page.locator(`.sidebar [data-meeting-id="${id}"]`).click();
    const banner = page.locator(".detail .banner").first();
    await banner.getByRole("button", { name: "Re-transcribe" }).waitFor({ timeout: 15000 });
    const before = whisperRuns();
    await banner.locator("select").selectOption("es");
    await banner.getByRole("button", { name: "Re-transcribe" }).click();
    const refused = toast("understands English only");
    await refused.waitFor({ timeout: 60000 });
    const text = await refused.textContent();
    checks.check(text.includes("ggml-small-q5_1.bin") && text.includes("Small"), `the toast names the multilingual model to download (${text.trim()})`);
    checks.check(whisperRuns() === before, "the English-only model was not run with Spanish");
    await out.shot(page, "02-retranscribe-needs-multilingual");
  });

  await step("Delete waits while the meeting is processed", async () => {
    sql(app.dataDir, `UPDATE meetings SET status = 'processing' WHERE id = ${id};`);
    await openFromSidebar(page, id);
    await page.getByRole("button", { name: "More actions" }).click();
    const del = page.getByRole("menuitem", { name: "Delete meeting" });
    checks.check(await del.isDisabled(), "Delete meeting is disabled while processing");
    await out.shot(page, "03-delete-disabled-while-processing");
    await page.keyboard.press("Escape");
    await page.locator(".detail h1").click();
    sql(app.dataDir, `UPDATE meetings SET status = 'completed', error_msg = NULL WHERE id = ${id};`);
  });

  await step("a WAV with no samples is refused at import with its reason alone", async () => {
    const before = (await invoke(page, "list_meetings", { limit: 50, offset: 0 })).length;
    const empty = emptyWav(path.join(scratch, "silence.wav"));
    await chooseImport(page, empty);
    const refused = toast("The file holds no audio");
    await refused.waitFor({ timeout: 20000 });
    const text = (await refused.textContent()).trim();
    checks.check(!text.includes("Import failed") && !text.includes("Storage I/O error") && text.includes(empty), `the toast is the reason alone (${text})`);
    checks.check((await invoke(page, "list_meetings", { limit: 50, offset: 0 })).length === before, "no meeting was added");
    await out.shot(page, "04-empty-wav-refused");
  });

  await step("a word typed right after Ctrl+K lands whole", async () => {
    await page.locator(".detail h1").click();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("budget");
    const field = page.getByRole("dialog", { name: "Search meetings" }).locator("input");
    checks.check((await field.inputValue()) === "budget", `the search field holds "${await field.inputValue()}"`);
    await page.locator(".result", { hasText: "Imported: budget" }).waitFor({ timeout: 15000 });
    await out.shot(page, "05-search-typed-at-once");
    await page.keyboard.press("Escape");
  });

  await step("one minute rule: a 1:56 meeting reads 2 min in its row and 2m on Home, as its export's 2 minutes", async () => {
    sql(app.dataDir, `UPDATE meetings SET duration_sec = 116 WHERE id = ${id};`);
    await page.getByRole("button", { name: "Home" }).first().click();
    await page.reload();
    await page.locator(".topbar").waitFor({ timeout: 30000 });
    const row = page.locator(`.sidebar [data-meeting-id="${id}"]`);
    await row.waitFor({ timeout: 15000 });
    checks.check((await row.textContent()).includes("2 min"), "the list row reads 2 min");
    const recent = page.locator(".recent-row", { hasText: "Imported: budget" });
    await recent.waitFor({ timeout: 15000 });
    const recentText = (await recent.textContent()).replace(/\s+/g, " ");
    checks.check(recentText.includes("2m") && !recentText.includes("1m"), `Home's recent row reads 2m (${recentText})`);
    await out.shot(page, "06-one-minute-rule");
  });

  await step("Edit on a day note opens a focused text box", async () => {
    const add = page.getByRole("button", { name: "Add reflections or notes for the day…" });
    await add.waitFor({ timeout: 15000 });
    await add.click();
    await page.keyboard.type("Call Dana back");
    const area = page.locator("textarea[placeholder^='Write your reflections']");
    checks.check((await area.inputValue()) === "Call Dana back", "the note editor had the focus: the typed words are in it");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await toast("Note saved").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    const focused = await page.evaluate(() => document.activeElement?.tagName);
    checks.check(focused === "TEXTAREA", `Edit focuses the text box (${focused})`);
    await out.shot(page, "07-note-editor-focused");
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
  });

  await step("the file dialog closes with Escape after Cancel on the replace question", async () => {
    const target = path.join(app.home, "notes.md");
    writeFileSync(target, "old");
    await openFromSidebar(page, id);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
    const dialog = page.getByRole("dialog", { name: "Export the meeting as Markdown" });
    await dialog.waitFor({ timeout: 15000 });
    await dialog.getByLabel("Path").fill(target);
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    const question = page.getByRole("alertdialog", { name: "Replace file" });
    await question.waitFor({ timeout: 15000 });
    await question.getByRole("button", { name: "Cancel", exact: true }).click();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", timeout: 5000 });
    checks.check(readFileSync(target, "utf8") === "old", "Escape closed the dialog and the file was kept");
    await out.shot(page, "08-file-dialog-escape");
  });

  await step("a placed model file shows as downloaded without leaving the tab", async () => {
    await openSettings();
    const card = page.locator('[data-model-id="small"]');
    await card.waitFor({ timeout: 15000 });
    checks.check((await card.textContent()).includes("Download"), "Small is not downloaded yet");
    writeFileSync(path.join(app.dataDir, "models", "ggml-small-q5_1.bin"), "model");
    await card.getByText("✓ Downloaded").waitFor({ timeout: 15000 });
    checks.check(true, "the card shows the placed file as downloaded while the tab stays open");
    await out.shot(page, "09-placed-model-shown");
  });

  await step("a manual proxy that cannot be used is named at its field and not saved", async () => {
    const field = page.locator("#http-proxy");
    await field.fill("http://bad host:8080");
    await page.getByRole("button", { name: "Save Settings" }).click();
    await page.locator("#proxy-problem").waitFor({ timeout: 5000 });
    checks.check((await page.locator("#proxy-problem").textContent()).includes("not a proxy address"), "the field says the address is not valid");
    checks.check((await invoke(page, "get_settings")).httpProxy !== "http://bad host:8080", "nothing was saved");
    await out.shot(page, "10-proxy-not-valid");
    await field.fill("");
  });

  await step("leaving Settings with unsaved changes asks: stay, discard or save", async () => {
    const days = page.getByRole("button", { name: "Storage", exact: true });
    await days.click();
    const retention = page.getByLabel("Audio Retention (days)");
    await retention.fill("45");
    await page.getByRole("button", { name: "Go back" }).click();
    const ask = page.getByRole("alertdialog", { name: "Unsaved changes" });
    await ask.waitFor({ timeout: 5000 });
    await out.shot(page, "11-unsaved-changes-question");
    await ask.getByRole("button", { name: "Stay", exact: true }).click();
    checks.check((await retention.inputValue()) === "45", "Stay keeps the view and what was typed");
    await page.keyboard.press("Escape");
    await ask.waitFor({ timeout: 5000 });
    await ask.getByRole("button", { name: "Save and leave" }).click();
    await page.locator(".topbar").waitFor({ timeout: 15000 });
    checks.check((await invoke(page, "get_settings")).audioRetentionDays === 45, "Save and leave stored the change");
    await openSettings();
    await page.getByRole("button", { name: "Storage", exact: true }).click();
    await page.getByLabel("Audio Retention (days)").fill("50");
    await page.keyboard.press("Escape");
    await page.getByRole("alertdialog", { name: "Unsaved changes" }).getByRole("button", { name: "Discard changes" }).click();
    await page.locator(".topbar").waitFor({ timeout: 15000 });
    checks.check((await invoke(page, "get_settings")).audioRetentionDays === 45, "Discard left without saving");
    await openSettings();
    await page.getByRole("button", { name: "Go back" }).click();
    await page.locator(".topbar").waitFor({ timeout: 5000 });
    checks.check(true, "with nothing changed the back arrow leaves at once");
  });

  await step("a recording started in Settings shows there with its timer and stop", async () => {
    if (!t.pulse("recording")) return;
    await openSettings();
    await page.keyboard.press("Control+r");
    const strip = page.locator(".settings-view .recording");
    await strip.waitFor({ timeout: 15000 });
    await page.waitForFunction(() => document.querySelector(".settings-view .rec-timer")?.textContent >= "00:00:02", null, { timeout: 30000 });
    checks.check((await strip.textContent()).includes("REC"), "Settings shows the running recording and its timer");
    await out.shot(page, "12-recording-in-settings");
    await strip.getByRole("button", { name: "Stop recording" }).click();
    await strip.waitFor({ state: "detached", timeout: 30000 });
    checks.check(true, "its stop ends the recording from Settings");
    await page.keyboard.press("Escape");
    await page.locator(".topbar").waitFor({ timeout: 15000 });
  });

  await step("a tab opened at the address without its token says to open the printed address", async () => {
    const bare = await openPage(await t.browser(), app.url.replace(/\?token=.*/, ""));
    const notice = bare.getByRole("alertdialog", { name: "Open the address Tallywick printed" });
    await notice.waitFor({ timeout: 30000 });
    checks.check((await notice.textContent()).includes("Tallywick bridge:"), "the notice names the printed line");
    checks.check((await bare.getByText("Tallywick was restarted").count()) === 0, "and does not claim a restart");
    await out.shot(bare, "13-no-token");
    await bare.context().close();
  });

  await step("a program that stopped is named as not running", async () => {
    await app.stop();
    await page.keyboard.press("Control+k");
    await page.keyboard.type("plan");
    const notice = page.getByRole("alertdialog", { name: "Tallywick is not running" });
    await notice.waitFor({ timeout: 30000 });
    checks.check((await notice.textContent()).includes("Start it again"), "the notice says to start it again");
    await out.shot(page, "14-not-running");
  });

  await step("a recording without a sound server says so at once", async () => {
    app = await t.app(exe, { env: { ...homeEnv, PULSE_SERVER: `unix:${path.join(scratch, "no-such-server")}` }, home, keepHome: true });
    await page.goto(app.url);
    await page.locator(".topbar").waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "Start recording" }).first().click();
    const said = toast("No sound server is running");
    await said.waitFor({ timeout: 20000 });
    checks.check((await said.textContent()).includes("PulseAudio or PipeWire"), "the toast names the missing sound server");
    checks.check((await toast("Recording started").count()) === 0, "and no toast says the recording started");
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).waitFor({ timeout: 15000 });
    await out.shot(page, "15-no-sound-server");
  });
});
