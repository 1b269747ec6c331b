// The whole application as a user meets it, in a real browser: the first-run introduction,
// signing in, settings with a refused and an accepted save, the detector switch, a speech
// model and the speaker-label set-up fetched from the loopback model hub, a recording
// against the PulseAudio daemon, an imported WAV processed by the engine fakes, the
// meeting edited, copied and exported, its transcript sought and a speaker tagged, search,
// the calendar's daily note, a voiceprint enrolled, a manual sync, a meeting deleted and
// signing out. A screenshot of each view goes into the output folder.
// Usage: node end_to_end.mjs <tallywick> <fake_services> <fake whisper-cli>
//          <fake diarization tool> <fake embedding library> <output folder>
// Steps whose commands the back end does not serve yet are left out with a note.
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { answerDialogs, browserTest, invoke, meetingStatus, openPage, placeTool, pulseAvailable, served } from "./harness.mjs";

const t = browserTest("end_to_end.mjs", [
  "tallywick",
  "fake_services",
  "fake whisper-cli",
  "fake diarization",
  "fake embedding library",
  "output folder",
]);
const [exe, servicesExe, whisperFake, diarizationFake, embeddingFake] = t.args;
const { checks, out, scratch } = t;
const account = { email: "robin@example.com", password: "correct-horse-battery", name: "Robin Vale" };
const MODEL_BYTES = 8 * 1024 * 1024;

function run(argv, cwd) {
  const r = spawnSync(argv[0], argv.slice(1), { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${argv.join(" ")} failed: ${r.stderr}`);
}

/** The hub's files: a speech model sent slowly enough to watch, and the speaker-label set-up. */
function hubFiles(work) {
  mkdirSync(work, { recursive: true });
  const embedding = path.join(work, "embedding.onnx");
  writeFileSync(embedding, "EMBEDDING-MODEL ".repeat(4096));
  const seg = path.join(work, "seg");
  mkdirSync(path.join(seg, "sherpa-onnx-pyannote-segmentation-3-0"), { recursive: true });
  writeFileSync(path.join(seg, "sherpa-onnx-pyannote-segmentation-3-0", "model.onnx"), "SEGMENTATION ".repeat(4096));
  const segArchive = path.join(work, "segmentation.tar.bz2");
  run(["tar", "-cjf", segArchive, "sherpa-onnx-pyannote-segmentation-3-0"], seg);
  const cli = path.join(work, "cli");
  const cliBin = path.join(cli, "sherpa-onnx-v1.12.36-linux-x64-shared", "bin");
  mkdirSync(cliBin, { recursive: true });
  copyFileSync(diarizationFake, path.join(cliBin, "sherpa-onnx-offline-speaker-diarization"));
  copyFileSync(embeddingFake, path.join(cliBin, "libsherpa-onnx-c-api.so"));
  const cliArchive = path.join(work, "cli.tar.bz2");
  run(["tar", "-cjf", cliArchive, "sherpa-onnx-v1.12.36-linux-x64-shared"], cli);
  return [
    "--hub-generated",
    `/whisper/resolve/main/ggml-small.en-q5_1.bin=${MODEL_BYTES}:70`,
    "--hub-file",
    `/diar/releases/download/speaker-recongition-models/nemo_en_titanet_small.onnx=${embedding}`,
    "--hub-file",
    `/diar/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2=${segArchive}`,
    "--hub-file",
    `/diar/releases/download/v1.12.37/sherpa-onnx-v1.12.36-linux-x64-shared.tar.bz2=${cliArchive}`,
  ];
}

/** A spoken sentence as a 16-bit WAV (espeak-ng), longer with a pause, for the import. */
function speech(file, sentence, rate = 16000, channels = 1) {
  const raw = `${file}.raw.wav`;
  run(["espeak-ng", "-w", raw, sentence]);
  run(["sox", raw, "-r", String(rate), "-c", String(channels), "-b", "16", file, "pad", "0.5", "0.5", "repeat", "1"]);
}

/**
 * What the engine fakes say: the recogniser's sentences for the two recordings (by the
 * file name it is given) and two speakers taking turns, within the recordings' length.
 */
function engineScript(work) {
  const sentences = {
    budget: ["Let us go through the budget for the quarter.", "The hiring plan needs two more engineers."],
    voice: ["Good morning everyone, this is the weekly planning call for the Corvath launch."],
  };
  // The import's copy ends with its file name; a recording has a name of its own.
  const script = { "*budget.wav": { texts: sentences.budget }, "*.wav": { texts: sentences.voice } };
  const scriptFile = path.join(work, "whisper-script.json");
  writeFileSync(scriptFile, JSON.stringify(script));
  const turns = path.join(work, "diarization-turns.txt");
  writeFileSync(turns, "0.000 -- 9.900 speaker_00\n10.000 -- 20.000 speaker_01\n");
  return { FAKE_WHISPER_SCRIPT: scriptFile, FAKE_WHISPER_LOG: path.join(work, "whisper.log"), FAKE_DIAR_OUTPUT: turns };
}

const services = await t.services(servicesExe, [account], hubFiles(scratch));
const hub = services.hub_base;
const app = await t.app(exe, {
  env: {
    ...services.appEnv,
    ...engineScript(scratch),
    TALLYWICK_TEST_DOWNLOADS: JSON.stringify({
      whisperModelRepository: `${hub}/whisper/`,
      llmPublisher: `${hub}/llm/`,
      diarizationReleases: `${hub}/diar`,
      sidecarReleases: `${hub}/maker`,
    }),
  },
  // The speech recogniser as the installation ships it: in the data folder's "bin".
  prepare: (home, dataDir) => placeTool(dataDir, whisperFake, "whisper-cli"),
});

let page;
const skipped = [];
const leaveOut = (what, commands, why = "not served yet") => {
  skipped.push(what);
  checks.note(`${what} left out: ${commands.join(", ")} ${why}`);
};

// A failed step presses Escape too: a dialog it left open must not hold the next step.
const step = t.steps(() => page, { escape: true });

async function servesAll(commands) {
  for (const c of commands) if (!(await served(page, c))) return false;
  return true;
}

const nav = () => page.getByRole("navigation", { name: "Settings sections" });
async function settingsTab(name) {
  if (!(await page.locator(".settings-view").count())) {
    await page.keyboard.press("Control+,");
  }
  await page.getByText("Configure your meeting assistant").waitFor();
  await nav().getByRole("button", { name, exact: true }).click();
  await page.locator(`.nav-entry[aria-current="page"]`, { hasText: name }).waitFor();
}
async function closeSettings() {
  await page.keyboard.press("Escape");
  await page.locator(".topbar").waitFor({ timeout: 10000 });
}
async function save() {
  await page.getByRole("button", { name: /^(Save Settings|✓ Saved)$/ }).click();
  await page.getByRole("button", { name: /^(Save Settings|✓ Saved)$/ }).waitFor({ timeout: 15000 });
}
async function toast(text, timeout = 15000) {
  await page.locator(".toast", { hasText: text }).first().waitFor({ timeout });
}
const meetingCards = () => page.locator(".sidebar [data-meeting-id]");
async function openMeeting(title) {
  await page.getByRole("button", { name: "Home", exact: true }).first().click();
  await page.locator(".sidebar [data-meeting-id]", { hasText: title }).first().click();
  await page.locator(".detail h1", { hasText: title }).waitFor({ timeout: 10000 });
}
/** Waits until the meeting's status is one of `statuses`; answers the status. */
const statusOf = async (id, statuses) => (await meetingStatus(page, id, statuses)).status;

let importedId = null;
let importedTitle = null;
let recordedId = null;

await t.run(async () => {
  page = await openPage(await t.browser(), app.url, { skipIntro: false });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(page.url()).origin });

  await step("onboarding", async () => {
    await page.getByText("Record Your Meeting").waitFor({ timeout: 30000 });
    await out.shot(page, "01-onboarding");
    await page.getByRole("button", { name: "Next →" }).click();
    await page.getByText("Get AI Transcription & Recap").waitFor();
    await page.getByRole("button", { name: "Next →" }).click();
    await page.getByText("Customize Your Experience").waitFor();
    await page.getByRole("button", { name: "Get Started →" }).click();
    await page.getByText("Record Your Meeting").waitFor({ state: "detached" });
    checks.check(true, "the introduction steps through to its end");
  });

  await step("sign in", async () => {
    if (!(await servesAll(["get_sync_status", "link_account"]))) return leaveOut("signing in", ["get_sync_status", "link_account"]);
    await page.getByText("Sign in required. Open Account settings and log in to continue.").waitFor({ timeout: 15000 });
    await settingsTab("Account");
    await page.getByLabel("Email").fill(account.email);
    await page.getByLabel("Password", { exact: true }).fill("wrong-password");
    await page.locator("form").getByRole("button", { name: "Sign In" }).click();
    await page.locator(".error-card", { hasText: "⚠" }).waitFor({ timeout: 15000 });
    checks.check(true, `a wrong password shows the service's refusal (${(await page.locator(".error-card").textContent()).trim()})`);
    await out.shot(page, "02-sign-in-gate");
    await page.getByLabel("Password", { exact: true }).fill(account.password);
    await page.locator("form").getByRole("button", { name: "Sign In" }).click();
    await toast("Signed in successfully. Dashboard unlocked.");
    checks.check(true, "signing in unlocks the dashboard");
  });

  await step("dashboard", async () => {
    await page.locator(".topbar").waitFor({ timeout: 15000 });
    checks.check((await page.locator(".profile-name").textContent()).trim().length > 0, "the sidebar shows the profile row");
    await out.shot(page, "03-home");
  });

  await step("settings: refused and accepted save", async () => {
    await settingsTab("Storage");
    await out.shot(page, "04-settings-storage");
    await page.locator("#retention").fill("0");
    await save();
    const problem = page.locator("#retention-problem");
    await problem.waitFor({ timeout: 10000 });
    checks.check(
      (await problem.textContent()) === "Enter a whole number of days from 1 to 365." &&
        (await page.locator(".settings-view > .error-card").count()) === 0,
      "a retention of 0 is refused at the field with a plain message, no banner",
    );
    await out.shot(page, "05-settings-validation-error");
    await page.locator("#retention").fill("45");
    await settingsTab("AI Summary");
    await page.locator(".choice", { hasText: "Rule-Based" }).click();
    await page.locator(".choice", { hasText: "Engineering" }).click();
    await out.shot(page, "06-settings-ai");
    await settingsTab("Transcription");
    const input = page.locator(".chip-input");
    await input.fill("Brindlecorp");
    await input.press("Enter");
    await input.fill("Corvath");
    await input.press(",");
    await page.getByText("2 terms configured").waitFor();
    await save();
    await toast("Settings saved");
    checks.check((await page.locator(".settings-view > .error-card").count()) === 0, "the corrected save clears the error card");
    const stored = await invoke(page, "get_settings");
    checks.check(
      stored.audioRetentionDays === 45 && stored.summaryMode === "rule-based" && stored.persona === "engineering" &&
        stored.whisperPrompt === "Brindlecorp, Corvath",
      "the saved record holds the edits of three tabs",
    );
    await out.shot(page, "07-settings-transcription");
  });

  await step("settings: auto-detect switch", async () => {
    if (!(await servesAll(["toggle_auto_detect", "get_auto_detect_status"])))
      return leaveOut("the auto-detect switch", ["toggle_auto_detect", "get_auto_detect_status"]);
    await settingsTab("Recording");
    await page.getByRole("switch", { name: "Auto-detect meetings" }).click();
    await page.getByRole("radiogroup", { name: "Auto-detect action" }).getByText("Ask before recording").click();
    await out.shot(page, "08-settings-recording");
    await save();
    await toast("Meeting auto-detection enabled");
    checks.check((await invoke(page, "get_auto_detect_status")) === true, "saving with the switch on starts the detector");
    await page.getByRole("switch", { name: "Auto-detect meetings" }).click();
    await save();
    await toast("Meeting auto-detection disabled");
    checks.check((await invoke(page, "get_auto_detect_status")) === false, "saving with the switch off stops it");
  });

  await step("settings: speech model download", async () => {
    await settingsTab("Transcription");
    const card = page.locator('[data-model-id="smallEn"]');
    await card.waitFor();
    await card.click();
    checks.check((await card.locator(".choose").getAttribute("aria-pressed")) === "true", "a click on a card selects its model");
    await card.getByRole("button", { name: "Download" }).click();
    await card.locator(".pct").waitFor({ timeout: 15000 });
    await page.waitForFunction(
      () => Number.parseInt(document.querySelector('[data-model-id="smallEn"] .pct')?.textContent ?? "0") >= 5,
      null,
      { timeout: 20000 },
    );
    checks.check((await card.getByRole("button", { name: "Download" }).count()) === 0, "a downloading model offers no second download");
    await out.shot(page, "09-settings-model-download");
    // Leaving the tab and coming back still shows the running download.
    await settingsTab("Storage");
    await settingsTab("Transcription");
    const again = page.locator('[data-model-id="smallEn"]');
    // The tab's cards render again from the stored download state; wait for either form.
    const shown = await again
      .locator(".pct")
      .or(again.getByText("✓ Downloaded"))
      .first()
      .waitFor({ timeout: 10000 })
      .then(() => true)
      .catch(() => false);
    checks.check(
      shown,
      "the tab opened again shows the download's progress",
    );
    await again.getByText("✓ Downloaded").waitFor({ timeout: 90000 });
    const file = path.join(app.dataDir, "models", "ggml-small.en-q5_1.bin");
    checks.check(existsSync(file) && readFileSync(file).length === MODEL_BYTES, "the model file is complete in the models folder");
    await save();
    await toast("Settings saved");
    checks.check((await invoke(page, "get_settings")).whisperModel === "smallEn", "the chosen model is saved");
  });

  await step("settings: speaker labels set-up", async () => {
    await settingsTab("AI Summary");
    await page.getByRole("switch", { name: "Label speakers in transcripts" }).click();
    await page.getByRole("button", { name: "Set Up (one-time, ~30 MB)" }).click();
    await page.getByText("Ready. Speaker names are added automatically to every recording.").waitFor({ timeout: 60000 });
    checks.check(existsSync(path.join(app.dataDir, "bin", "libsherpa-onnx-c-api.so")), "the set-up installed the tool and its library");
    await out.shot(page, "10-settings-speaker-labels");
    await save();
    await toast("Settings saved");
    await closeSettings();
  });

  await step("record and stop", async () => {
    if (!(await servesAll(["start_capture", "process_meeting"]))) return leaveOut("recording", ["start_capture", "process_meeting"]);
    if (!pulseAvailable()) {
      checks.check(!process.env.TALLYWICK_REQUIRE_PULSE, "the PulseAudio daemon answers");
      return leaveOut("recording", ["the PulseAudio daemon of scripts/test-services"], "not running");
    }
    const voice = path.join(scratch, "voice.wav");
    speech(voice, "Good morning everyone, this is the weekly planning call for the Corvath launch.", 44100, 2);
    const before = await meetingCards().count();
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).click();
    await page.locator(".rec-label").waitFor({ timeout: 15000 });
    t.play(voice);
    await page.waitForFunction(() => document.querySelector(".timer")?.textContent >= "00:00:05", null, { timeout: 30000 });
    await out.shot(page, "11-recording");
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.getByText("Recording stopped — processing...").waitFor({ timeout: 30000 });
    await page.waitForFunction((n) => document.querySelectorAll(".sidebar [data-meeting-id]").length > n, before, { timeout: 30000 });
    recordedId = Number(await meetingCards().first().getAttribute("data-meeting-id"));
    const status = await statusOf(recordedId, ["completed", "failed", "transcription-failed"]);
    checks.check(status === "completed", `the recording is processed by the page's own call (${status})`);
  });

  await step("import a WAV and process it", async () => {
    if (!(await servesAll(["import_audio", "process_meeting"]))) return leaveOut("the import", ["import_audio", "process_meeting"]);
    const wav = path.join(scratch, "budget.wav");
    speech(wav, "Let us go through the budget for the quarter. The hiring plan needs two more engineers.");
    await answerDialogs(page, "open", wav);
    await page.getByRole("button", { name: "Import audio file" }).click();
    await toast("Audio imported — press Process to transcribe it");
    await page.locator(".detail h1").waitFor({ timeout: 10000 });
    // The sidebar moves its selection to the new meeting after the detail opens; on a slow
    // (sanitized) build the recording's card can still be the selected one for a moment.
    importedId = await page
      .waitForFunction(
        (recorded) => {
          const card = document.querySelector(".sidebar [data-meeting-id].selected, .sidebar [data-meeting-id][aria-current]");
          const id = Number(card?.getAttribute("data-meeting-id"));
          return id && id !== recorded ? id : null;
        },
        recordedId,
        { timeout: 15000 },
      )
      .then((handle) => handle.jsonValue())
      .catch(() => null);
    if (!importedId) importedId = (await invoke(page, "list_meetings", { limit: 1, offset: 0 }))[0].id;
    await out.shot(page, "12-imported");
    await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
    const status = await statusOf(importedId, ["completed", "failed", "transcription-failed"]);
    checks.check(status === "completed", `the imported WAV is processed (${status})`);
    const runs = readFileSync(path.join(scratch, "whisper.log"), "utf8").trim().split("\n").map((l) => JSON.parse(l));
    checks.check(runs.at(-1).prompt.includes("Brindlecorp, Corvath"), "the saved vocabulary reaches the speech recogniser's prompt");
    await page.getByRole("tab", { name: "Summary" }).waitFor({ timeout: 30000 });
    importedTitle = (await page.locator(".detail h1").textContent()).trim();
    await out.shot(page, "13-meeting-summary");
  });

  const haveMeeting = async (what) => {
    if (importedId) return true;
    checks.note(`${what} left out: no processed meeting`);
    skipped.push(what);
    return false;
  };

  await step("rename, favourite, notes, action items", async () => {
    if (!(await haveMeeting("the meeting edits"))) return;
    await page.locator(".detail h1").dblclick();
    await page.locator(".title-input").fill("Budget review Q3");
    await page.locator(".title-input").press("Enter");
    await page.locator(".detail h1", { hasText: "Budget review Q3" }).waitFor();
    importedTitle = "Budget review Q3";
    await page.getByRole("button", { name: "Toggle favorite" }).click();
    await page.waitForFunction(async () => true);
    let m = await invoke(page, "get_meeting", { id: importedId });
    checks.check(m.title === "Budget review Q3", "the rename is stored");
    for (let i = 0; i < 20 && !m.isFavorite; i++) {
      await page.waitForTimeout(200);
      m = await invoke(page, "get_meeting", { id: importedId });
    }
    checks.check(m.isFavorite === true, "the favourite is stored");
    await page.getByRole("tab", { name: "Notes" }).click();
    await page.getByPlaceholder("Write your notes about this meeting…").fill("Follow up with finance on Friday.");
    await page.getByText("Saved", { exact: true }).waitFor({ timeout: 10000 });
    checks.check((await invoke(page, "get_meeting", { id: importedId })).notes === "Follow up with finance on Friday.", "the notes are saved");
    await out.shot(page, "14-meeting-notes");
    await page.getByRole("tab", { name: "Summary" }).click();
    await page.getByRole("button", { name: "+ Add item" }).click();
    await page.getByPlaceholder("New action item…").fill("Send the budget sheet to finance");
    await page.getByPlaceholder("New action item…").press("Enter");
    await page.locator(".item-text", { hasText: "Send the budget sheet to finance" }).waitFor();
    await page.locator(".item", { hasText: "Send the budget sheet to finance" }).getByRole("button", { name: "Mark complete" }).click();
    await page.locator(".item", { hasText: "Send the budget sheet to finance" }).getByRole("button", { name: "Mark incomplete" }).waitFor();
    const items = (await invoke(page, "get_meeting", { id: importedId })).actionItems;
    const added = items.find((i) => i.text === "Send the budget sheet to finance");
    checks.check(added?.status === "done", "the added action item is stored and ticked off");
  });

  await step("copy and export", async () => {
    if (!(await haveMeeting("copy and export"))) return;
    await page.getByRole("button", { name: "Copy notes" }).first().click();
    await page.getByRole("button", { name: "Copied!" }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    checks.check(copied.includes("Budget review Q3"), "the copied notes are Markdown with the title");
    const exportPath = path.join(app.home, "export", "budget.md");
    mkdirSync(path.dirname(exportPath), { recursive: true });
    await answerDialogs(page, "save", exportPath);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
    for (let i = 0; i < 50 && !existsSync(exportPath); i++) await page.waitForTimeout(100);
    checks.check(existsSync(exportPath) && readFileSync(exportPath, "utf8").includes("Budget review Q3"), "the export is written where the dialog said");
  });

  await step("transcript seek and speaker tagging", async () => {
    if (!(await haveMeeting("the transcript steps"))) return;
    await page.getByRole("tab", { name: "Transcript" }).click();
    await page.locator(".message[data-index]").first().waitFor({ timeout: 10000 });
    await page.locator(".player .time").filter({ hasText: /\/ 0:(0[1-9]|[1-5]\d)/ }).waitFor({ timeout: 15000 });
    checks.check(true, "the player read the recording back");
    const last = (await page.locator(".message[data-index]").count()) - 1;
    await page.locator(".message[data-index]").nth(last).click();
    await page.waitForFunction((i) => document.querySelector(".message.active")?.getAttribute("data-index") === String(i), last, {
      timeout: 5000,
    });
    checks.check(true, "a click on a segment seeks there and marks it active");
    await page.locator(".speaker-name").first().dblclick();
    const picker = page.getByRole("dialog", { name: "Tag speaker" });
    await picker.getByPlaceholder("Type a name or search…").fill("Dana Whit");
    await out.shot(page, "15-transcript-tagging");
    await picker.getByPlaceholder("Type a name or search…").press("Enter");
    await page.locator(".speaker-name", { hasText: "Dana Whit" }).first().waitFor({ timeout: 10000 });
    const tags = await invoke(page, "get_meeting_speaker_tags", { meetingId: importedId });
    checks.check(tags.some((t) => t.speakerName === "Dana Whit" || t.name === "Dana Whit" || JSON.stringify(t).includes("Dana Whit")), "the speaker tag is stored");
    await out.shot(page, "16-transcript");
  });

  await step("search", async () => {
    if (!(await haveMeeting("search"))) return;
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder("Search meetings, transcripts, notes, action items…").fill("Budget review");
    await page.locator(".result", { hasText: "Budget review Q3" }).waitFor({ timeout: 10000 });
    await out.shot(page, "17-search");
    await page.locator(".result").first().click();
    await page.getByPlaceholder("Search meetings, transcripts, notes, action items…").waitFor({ state: "detached" });
    await page.locator(".detail h1", { hasText: "Budget review Q3" }).waitFor({ timeout: 30000 });
    checks.check(true, "search finds the meeting and opens it");
  });

  await step("meetings, action items and insights pages", async () => {
    if (await page.locator(".detail").count()) await page.getByRole("button", { name: /^Back to/ }).click();
    await page.getByRole("button", { name: "Meetings", exact: true }).first().click();
    await page.locator(".page").first().waitFor();
    await out.shot(page, "18-meetings");
    await page.getByRole("button", { name: "Action Items", exact: true }).first().click();
    await page.waitForTimeout(500);
    await out.shot(page, "19-action-items");
    await page.getByRole("button", { name: "Insights", exact: true }).first().click();
    await page.waitForTimeout(500);
    await out.shot(page, "20-insights");
    checks.check(true, "the library pages open");
  });

  await step("calendar note", async () => {
    if (!(await haveMeeting("the calendar note"))) return;
    await page.getByRole("button", { name: "Home", exact: true }).first().click();
    await page.locator(".date-btn").first().click();
    await page.getByRole("dialog", { name: "Calendar" }).waitFor();
    const now = new Date();
    const key = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
    await out.shot(page, "21-calendar");
    await page.locator(`[data-day="${key}"]`).click();
    await page.getByRole("button", { name: "Edit" }).click();
    await page.getByPlaceholder("Write your reflections, thoughts, or notes for the day…").fill("Budget approved; hiring next.");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await page.getByText("Note saved").waitFor({ timeout: 10000 });
    const dash = await invoke(page, "get_daily_dashboard", { date: key });
    checks.check(dash.dailyNote === "Budget approved; hiring next.", "the daily note is stored");
    await out.shot(page, "22-day");
  });

  await step("speaker enrolment", async () => {
    await settingsTab("Speakers");
    await page.getByPlaceholder("New speaker name").fill("  Robin Vale ");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    const card = page.locator(".speaker", { hasText: "Robin Vale" });
    await card.waitFor({ timeout: 10000 });
    const meetings = await invoke(page, "list_meetings", { limit: 1, offset: 0 });
    if (meetings.length === 0) {
      await card.getByRole("button", { name: "Enroll Voice" }).click();
      await page.getByText("No meetings available. Record a meeting first, then enroll.").waitFor();
      checks.check(true, "without a meeting the enrolment says so");
      return;
    }
    // A voiceprint is made from the speaker's own turns: the user tags theirs first.
    const detail = await invoke(page, "get_meeting", { id: meetings[0].id });
    const label = detail.transcript?.segments?.find((s) => s.speakerLabel)?.speakerLabel ?? "You";
    const robin = (await invoke(page, "list_speakers")).find((s) => s.name === "Robin Vale");
    await invoke(page, "tag_speaker", { meetingId: meetings[0].id, speakerLabel: label, speakerId: robin.id });
    await card.getByRole("button", { name: "Enroll Voice" }).click();
    await page.getByText("Voiceprint enrolled successfully!").waitFor({ timeout: 30000 });
    await card.getByText("Voiceprint enrolled").waitFor();
    const speakers = await invoke(page, "list_speakers");
    checks.check(speakers.some((s) => s.name === "Robin Vale" && s.hasVoiceprint), "the voiceprint is stored from the newest meeting");
    await out.shot(page, "23-settings-speakers");
  });

  await step("sync now", async () => {
    // trigger_sync takes no argument: probing it would run it; it comes with get_sync_status.
    if (!(await servesAll(["get_sync_status"]))) return leaveOut("the manual sync", ["get_sync_status", "trigger_sync"]);
    await settingsTab("Account");
    await page.getByText("Cloud Account").waitFor({ timeout: 15000 });
    await page.getByRole("button", { name: "Sync Now" }).click();
    await page.getByRole("button", { name: "Sync Now" }).waitFor({ timeout: 30000 });
    const status = await invoke(page, "get_sync_status");
    checks.check(status.lastSync !== null, `the manual sync ran (last sync ${status.lastSync}, ${status.pendingCount} pending)`);
    const local = await page.evaluate((t) => new Date(t).toLocaleString(), status.lastSync);
    await page.locator(".kv", { hasText: "Last sync" }).filter({ hasText: local }).waitFor({ timeout: 10000 });
    checks.check(true, `the tab shows the new last sync as a local date and time (${local})`);
    await out.shot(page, "24-settings-account");
  });

  await step("updates card", async () => {
    await settingsTab("Updates");
    await page.getByText(/^Tallywick v\d/).waitFor({ timeout: 10000 });
    checks.check(true, "the updates card shows the version");
    // A copy run from the build folder installs no update; the check still ends in an answer.
    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByRole("button", { name: /^(Check for updates|Install update|Restart to update)$/ }).waitFor({ timeout: 30000 });
    const said = (await page.locator(".settings-view .content .card").first().locator("p").textContent()).trim();
    checks.check(
      said !== "" && said !== "Checking for updates…" && said !== "Check whether a newer version is available.",
      `a manual update check ends with an answer ("${said}")`,
    );
    await out.shot(page, "25-settings-updates");
    await closeSettings();
  });

  await step("delete a meeting", async () => {
    const list = await invoke(page, "list_meetings", { limit: 50, offset: 0 });
    const victim = list.find((m) => m.id !== importedId) ?? list[0];
    if (!victim) {
      checks.note("deleting left out: no meeting");
      skipped.push("deleting a meeting");
      return;
    }
    await openMeeting(victim.title);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Delete meeting" }).click();
    await page.getByText("Delete meeting?").waitFor();
    await out.shot(page, "26-delete-confirm");
    await page.locator(".dialog").getByRole("button", { name: "Delete meeting", exact: true }).click();
    await page.locator(`.sidebar [data-meeting-id="${victim.id}"]`).waitFor({ state: "detached", timeout: 10000 });
    const left = await invoke(page, "list_meetings", { limit: 50, offset: 0 });
    checks.check(!left.some((m) => m.id === victim.id), "the deleted meeting is gone from the library");
  });

  await step("sign out", async () => {
    // logout_account takes no argument: probing it would sign out; it comes with link_account.
    if (!(await servesAll(["get_sync_status", "link_account"]))) return leaveOut("signing out", ["get_sync_status", "logout_account"]);
    await settingsTab("Account");
    await page.getByText("Cloud Account").waitFor({ timeout: 15000 });
    const pending = (await invoke(page, "get_sync_status")).pendingCount;
    await page.getByRole("button", { name: "Sign Out" }).click();
    if (pending > 0) {
      // The deletion above is still queued: signing out asks first.
      const dialog = page.getByRole("dialog", { name: "Sign out?" });
      await dialog.waitFor();
      checks.check((await dialog.textContent()).includes("not yet synced will not be sent"), "signing out with unsent changes asks first");
      await out.shot(page, "27-sign-out-confirm");
      await dialog.getByRole("button", { name: "Cancel" }).click();
      checks.check((await invoke(page, "get_sync_status")).linked === true, "Cancel keeps the account");
      await page.getByRole("button", { name: "Sign Out" }).click();
      await dialog.getByRole("button", { name: "Sign Out" }).click();
    }
    await page.getByText("Cloud Sync").waitFor({ timeout: 15000 });
    checks.check((await invoke(page, "get_sync_status")).linked === false, "signing out unlinks the account");
    await out.shot(page, "28-settings-signed-out");
  });

  if (skipped.length) checks.note(`left out: ${skipped.join("; ")}`);
});
