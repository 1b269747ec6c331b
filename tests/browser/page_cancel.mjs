// Cancelling a run from the processing pill, in a real browser: while a slow recogniser
// transcribes, the pill offers "Cancel transcription"; pressed (with the mouse, then from
// the keyboard) it stops the run, the pill goes, the recogniser is ended, and the meeting
// reads as before the run (a captured meeting "captured" again, a processed one with its
// transcript and recap), with no success or failure told.
// Usage: node page_cancel.mjs <tallywick> <fake whisper-cli> <output folder>
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { browserTest, importAudio, invoke, meetingStatus, openFromSidebar, placeModel, placeTool, tone } from "./harness.mjs";

const t = browserTest("page_cancel.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;
// The recogniser's behaviour, read at each of its runs: at first it answers at once.
const script = path.join(scratch, "whisper.json");
writeFileSync(script, "{}");

const app = await t.app(exe, {
  env: { FAKE_WHISPER_SCRIPT: script, FAKE_WHISPER_SLEEP_MS: "120000", FAKE_WHISPER_LOG: path.join(scratch, "whisper.log") },
  prepare: (home, dataDir) => {
    placeTool(dataDir, whisperFake, "whisper-cli");
    placeModel(dataDir, "ggml-small.en-q5_1.bin");
  },
});

let page;
const step = t.steps(() => page);

// The recognisers of this application that still run (their command line names its data folder).
const recognisers = () =>
  readdirSync("/proc")
    .filter((p) => /^\d+$/.test(p))
    .filter((p) => {
      try {
        const argv = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
        return argv[0] === path.join(app.dataDir, "bin", "whisper-cli");
      } catch {
        return false;
      }
    });

const pill = () => page.locator(".pill.proc");
const cancelButton = () => pill().getByRole("button", { name: "Cancel transcription" });
// Every toast the page showed, in order (recorded as they appear, whatever their time-out).
const toastsShown = () => page.evaluate(() => window.__toastsShown ?? []);

// A run under way, cancelled through the pill: the pill goes, the recogniser is ended, and
// the meeting answers as it did before the run.
async function cancelRun(id, before, press, shot) {
  await cancelButton().waitFor({ timeout: 30000 });
  for (let i = 0; i < 200 && recognisers().length === 0; i++) await page.waitForTimeout(50);
  checks.check(recognisers().length === 1, `the slow recogniser runs (${recognisers().length})`);
  checks.check((await pill().textContent()).includes("Transcribing"), "the pill tells of the transcription");
  await out.shot(page, `${shot}-transcribing`);
  // What the page tells from here on is this run's.
  await page.evaluate(() => (window.__toastsShown = []));
  await press(cancelButton());
  await pill().waitFor({ state: "detached", timeout: 15000 });
  await page.waitForFunction(() => window.__toastsShown.some((s) => s.includes("Transcription cancelled")), null, { timeout: 10000 });
  checks.check(recognisers().length === 0, "the recogniser was ended with the run");
  const after = await invoke(page, "get_meeting", { id });
  checks.check(JSON.stringify(after) === JSON.stringify(before), `the meeting reads as before the run (${after.status})`);
  // Whatever comes late (the run's answer, its last event) brings no pill back.
  await page.waitForTimeout(1500);
  checks.check((await pill().count()) === 0, "no pill comes back");
  const shown = await toastsShown();
  checks.check(!shown.some((s) => s.includes("Meeting notes ready!")), `no success is told (${JSON.stringify(shown)})`);
  checks.check(!shown.some((s) => /failed/i.test(s)), "no failure is told");
  await out.shot(page, `${shot}-cancelled`);
}

await t.run(async () => {
  page = await t.open(app);
  await page.evaluate(() => {
    window.__toastsShown = [];
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.matches?.(".toast")) window.__toastsShown.push(n.textContent.trim());
    }).observe(document.body, { childList: true, subtree: true });
  });
  let processed = 0;
  let earlier = null;

  await step("a meeting processed while the recogniser answers at once", async () => {
    processed = await importAudio(page, tone(path.join(scratch, "budget.wav"), 12));
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
    earlier = await meetingStatus(page, processed, ["completed", "failed", "transcription-failed"]);
    checks.check(earlier.status === "completed" && !!earlier.recap, `it is processed (${earlier.status})`);
    await pill().waitFor({ state: "detached", timeout: 15000 });
  });

  // From now on every run of the recogniser takes two minutes.
  writeFileSync(script, JSON.stringify({ "*.wav": { mode: "sleep" } }));

  await step("a captured meeting's processing cancelled with the mouse is captured again", async () => {
    const id = await importAudio(page, tone(path.join(scratch, "standup.wav"), 12));
    const before = await invoke(page, "get_meeting", { id });
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
    await cancelRun(id, before, (button) => button.click(), "01-captured");
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).waitFor({ timeout: 10000 });
    checks.check(true, "the meeting offers Process again");
  });

  await step("a processed meeting's new run cancelled from the keyboard keeps its transcript and recap", async () => {
    await openFromSidebar(page, processed);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Re-process transcript" }).click();
    await cancelRun(
      processed,
      earlier,
      async (button) => {
        await button.focus();
        await page.keyboard.press("Enter");
      },
      "02-processed",
    );
    const summary = (earlier.recap?.summary ?? "").slice(0, 40);
    if (summary) await page.locator(".detail").getByText(summary, { exact: false }).first().waitFor({ timeout: 10000 });
    checks.check(true, "the earlier recap still shows");
  });
});
