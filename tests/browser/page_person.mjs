// The page as a person meets it, in a real browser: a meeting processed while the speech
// recogniser is missing is explained as that (not as corrupted audio), then processed once
// it is there ("Processing complete" offers nothing to cancel); tagging a speaker renames
// the player's legend, long recordings show hours, "Re-transcribe" runs again in the
// chosen language, exports say where they went or why they failed, the settings mark the
// speech model processing really uses, and Home runs no endless animation.
// Usage: node page_person.mjs <tallywick> <fake whisper-cli> <output folder>
import { copyFileSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { answerDialogs, browserTest, importAudio, invoke, meetingStatus, placeModel, sql, tone } from "./harness.mjs";

const t = browserTest("page_person.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;
const whisperLog = path.join(scratch, "whisper.log");

const app = await t.app(exe, {
  // No recogniser on the search path; a speech model in the models folder.
  env: { PATH: "/usr/bin:/bin", FAKE_WHISPER_LOG: whisperLog },
  prepare: (home, dataDir) => placeModel(dataDir, "ggml-small.en-q5_1.bin"),
});
// A start copies a recogniser that lies beside the program: this user has none.
rmSync(path.join(app.dataDir, "bin", "whisper-cli"), { force: true });

let page;

const statusOf = (id, statuses, timeout) => meetingStatus(page, id, statuses, { timeout, every: 300 });

const step = t.steps(() => page);

const toast = (text) => page.locator(".toasts .toast", { hasText: text });
const lastWhisperRun = () => {
  const lines = existsSync(whisperLog) ? readFileSync(whisperLog, "utf8").trim().split("\n") : [];
  return lines.length ? JSON.parse(lines.at(-1)) : null;
};

await t.run(async () => {
  page = await t.open(app);
  let id = 0;

  await step("a missing recogniser is named, not blamed on the audio", async () => {
    id = await importAudio(page, tone(path.join(scratch, "standup.wav"), 12, { rate: 22050, channels: 2 }));
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
    const m = await statusOf(id, ["failed", "completed", "transcription-failed"]);
    checks.check(m.status === "failed" && m.errorMsg.includes("whisper-cli not found"), `processing fails for want of the recogniser (${m.status}: ${m.errorMsg})`);
    const banner = page.locator(".detail .banner").first();
    await banner.getByText("The speech recogniser (whisper-cli) is not installed").waitFor({ timeout: 15000 });
    const said = (await banner.textContent()).replace(/\s+/g, " ");
    checks.check(said.includes("scripts/setup") && said.includes("bin folder"), "the card says how to install the recogniser");
    checks.check(!said.includes("may be corrupted"), "the card does not blame the audio");
    await out.shot(page, "01-missing-recogniser-card");
    await page.getByRole("tab", { name: "Transcript" }).click();
    const empty = page.locator(".empty.guidance");
    await empty.waitFor({ timeout: 10000 });
    const guidance = await empty.textContent();
    checks.check(guidance.includes("whisper-cli") && !guidance.includes("Download a Whisper model"), "the transcript's empty state names the recogniser, not a model download");
    await out.shot(page, "02-missing-recogniser-transcript");
  });

  await step("once the recogniser is there, Retry processes and the finished pill offers no cancel", async () => {
    copyFileSync(whisperFake, path.join(app.dataDir, "bin", "whisper-cli"));
    const finished = page.waitForFunction(
      () => {
        const pill = document.querySelector(".pill.proc");
        if (!pill || !pill.textContent.includes("Processing complete")) return false;
        return { buttons: [...pill.querySelectorAll("button")].map((b) => b.textContent.trim()) };
      },
      null,
      { timeout: 120000, polling: "raf" },
    );
    await page.locator(".banner-actions").getByRole("button", { name: "Retry" }).click();
    const seen = await (await finished).jsonValue();
    checks.check(seen.buttons.length === 0, `"Processing complete" shows no button (${JSON.stringify(seen.buttons)})`);
    await out.shot(page, "03-processing-complete");
    const m = await statusOf(id, ["completed", "failed", "transcription-failed"]);
    checks.check(m.status === "completed", `the meeting is processed (${m.status}${m.errorMsg ? `: ${m.errorMsg}` : ""})`);
  });

  await step("tagging a speaker renames the player's legend; long recordings show hours", async () => {
    await page.getByRole("tab", { name: "Transcript" }).click();
    const name = page.locator(".speaker-name").first();
    await name.waitFor({ timeout: 15000 });
    const label = (await name.textContent()).trim();
    const legend = page.locator(".player .legend");
    await legend.waitFor({ timeout: 15000 });
    checks.check((await legend.textContent()).includes(label), `the legend starts with the raw label ${label}`);
    await name.dblclick();
    const picker = page.getByRole("dialog", { name: "Tag speaker" });
    await picker.locator("input").fill("Dana Whit");
    await picker.getByRole("button", { name: /Create & tag "Dana Whit"/ }).click();
    await legend.getByText("Dana Whit").waitFor({ timeout: 10000 });
    checks.check(!(await legend.textContent()).includes(label), `the legend no longer says ${label}`);
    // The player as it shows a two-hour recording's length.
    await page.locator(".player audio").waitFor({ state: "attached", timeout: 15000 });
    await page.evaluate(() => {
      const audio = document.querySelector(".player audio");
      Object.defineProperty(audio, "duration", { configurable: true, get: () => 7325.5 });
      audio.dispatchEvent(new Event("loadedmetadata"));
    });
    await page.locator(".player .time", { hasText: "/ 2:02:05" }).waitFor({ timeout: 10000 });
    checks.check(true, "the player shows 2:02:05 for a recording of two hours and two minutes");
    await out.shot(page, "04-legend-and-hours");
  });

  await step("Re-transcribe runs the processing again in the chosen language", async () => {
    // German needs a multilingual model: the English-only one never hears it.
    writeFileSync(path.join(app.dataDir, "models", "ggml-small-q5_1.bin"), "model");
    sql(app.dataDir, `UPDATE meetings SET status = 'transcription-failed', error_msg = 'Quality gate: phrase loop detected' WHERE id = ${id};`);
    await page.locator(`.sidebar [data-meeting-id="${id}"]`).click();
    const banner = page.locator(".detail .banner").first();
    await banner.getByRole("button", { name: "Re-transcribe" }).waitFor({ timeout: 15000 });
    await banner.locator("select").selectOption("de");
    await banner.getByRole("button", { name: "Re-transcribe" }).click();
    await toast("Transcript regenerated with language override.").waitFor({ timeout: 120000 });
    const m = await invoke(page, "get_meeting", { id });
    checks.check(m.status === "completed", `the meeting is transcribed again (${m.status})`);
    checks.check(lastWhisperRun()?.language === "de", `the recogniser was told German (${lastWhisperRun()?.language})`);
    await out.shot(page, "05-retranscribed");
  });

  await step("exports say where they went, or why they failed", async () => {
    const exportVia = async (target) => {
      await page.unroute("**/ipc/plugin%3Adialog%7Csave").catch(() => undefined);
      await answerDialogs(page, "save", target);
      await page.getByRole("button", { name: "More actions" }).click();
      await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
    };
    const refused = path.join(scratch, "notes.pdf");
    await exportVia(refused);
    const failure = toast("Export failed: ");
    await failure.waitFor({ timeout: 15000 });
    const failureText = (await failure.textContent()).trim();
    checks.check(failureText.length > "Export failed: ".length + 10, `the failure toast gives the back end's reason (${failureText})`);
    checks.check(!existsSync(refused), "nothing was written for the refused name");
    await out.shot(page, "06-export-failed");
    const target = path.join(scratch, "notes.md");
    await exportVia(target);
    await toast(`Saved to ${target}`).waitFor({ timeout: 15000 });
    checks.check(existsSync(target) && readFileSync(target, "utf8").startsWith("# Imported: standup"), "the toast names the file that was written");
    await out.shot(page, "07-export-saved");
  });

  await step("the settings mark the speech model processing uses", async () => {
    await page.keyboard.press("Control+,");
    await page.getByText("Configure your meeting assistant").waitFor();
    const card = (modelId) => page.locator(`[data-model-id="${modelId}"]`);
    await card("smallEn").waitFor({ timeout: 15000 });
    checks.check((await card("smallEn").locator(".choose").getAttribute("aria-pressed")) === "true", "English only with its model downloaded: Small (English) is marked");
    checks.check((await card("small").locator(".choose").getAttribute("aria-pressed")) === "false", "Small is not marked");
    checks.check((await card("smallEn").textContent()).includes("Recommended") && !(await card("small").textContent()).includes("Recommended"), "the English-only model is the one recommended");
    await out.shot(page, "08-model-in-use");
    await page.keyboard.press("Escape");
    await page.locator(".topbar").waitFor({ timeout: 10000 });
  });

  await step("Home runs no endless animation", async () => {
    await page.getByRole("button", { name: "Home" }).first().click();
    await page.locator(".hero").waitFor({ timeout: 15000 });
    const running = await page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);
    checks.check(running === 0, `no animation runs on Home (${running})`);
    await out.shot(page, "09-home");
  });
});
