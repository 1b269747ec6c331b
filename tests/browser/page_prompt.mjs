// "Ask before recording" in a real browser against the real back end and its meeting
// detector over the PulseAudio test daemon: a program named like Zoom plays and records, as
// a call does; with the action "prompt" saved nothing is captured while the page shows the
// "Meeting detected" prompt, and "Dismiss" closes it with nothing recorded. The call then
// moves to a program named like Slack; its prompt's "Start recording", pressed from the
// keyboard, starts the recording that the top bar shows with its running timer.
// Usage: node page_prompt.mjs <tallywick> <output folder>
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, openSync, readdirSync } from "node:fs";
import path from "node:path";
import { browserTest, invoke } from "./harness.mjs";

const t = browserTest("page_prompt.mjs", ["tallywick", "output folder"]);
const [exe] = t.args;
const { checks, out, scratch } = t;

const app = await t.app(exe);
const audioDir = path.join(app.dataDir, "audio");
const audioFiles = () => (existsSync(audioDir) ? readdirSync(audioDir) : []);

/** A call of the meeting application `exe` (its executable's name, as the detector names
 * applications): one copy of the PulseAudio client plays silence, another records. Answers
 * the function that ends the call. */
function call(folder, exeName) {
  const dir = path.join(scratch, folder);
  mkdirSync(dir, { recursive: true });
  const bin = path.join(dir, exeName);
  copyFileSync("/usr/bin/pacat", bin);
  const format = ["--raw", "--format=s16le", "--rate=16000", "--channels=1"];
  const children = ["--playback", "--record"].map((mode) =>
    spawn(bin, [mode, ...format], { stdio: [openSync("/dev/zero", "r"), "ignore", "ignore"] }),
  );
  const end = () => children.forEach((c) => c.kill("SIGTERM"));
  t.atEnd(end);
  return end;
}

let page;
const step = t.steps(() => page);
const prompt = () => page.getByRole("dialog", { name: "Meeting detected" });
// The detector confirms a call after 35 s of its audio.
const DETECTED_MS = 90000;

await t.run(async () => {
  page = await t.open(app);
  if (!t.pulse("the meeting prompt")) return;
  let endZoom = () => undefined;

  await step("the action 'Ask before recording' is saved with detection on", async () => {
    await page.keyboard.press("Control+,");
    await page.getByText("Configure your meeting assistant").waitFor();
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Recording", exact: true }).click();
    await page.getByRole("switch", { name: "Auto-detect meetings" }).click();
    await page.getByRole("radiogroup", { name: "Auto-detect action" }).getByText("Ask before recording").click();
    checks.check(await page.getByText("will ask before recording.").isVisible(), "the tab says the program will ask before recording");
    endZoom = call("Zoom", "zoom.exe");
    await page.getByRole("button", { name: /^(Save Settings|✓ Saved)$/ }).click();
    await page.locator(".toast", { hasText: "Meeting auto-detection enabled" }).first().waitFor({ timeout: 15000 });
    const stored = await invoke(page, "get_settings");
    checks.check(stored.autoDetectAction === "prompt" && stored.autoDetectMeetings === true, "the settings hold the prompt action");
    await out.shot(page, "01-ask-before-recording");
    await page.getByRole("button", { name: "Go back" }).click();
    await page.locator(".topbar").waitFor();
  });

  await step("a detected call shows the prompt and nothing is captured", async () => {
    await prompt().waitFor({ timeout: DETECTED_MS });
    const said = (await prompt().textContent()).replace(/\s+/g, " ");
    checks.check(said.includes("Meeting detected") && said.includes("Zoom"), `the prompt names the application (${said.trim()})`);
    const health = await invoke(page, "get_capture_health");
    checks.check(health.isCapturing === false, "no capture runs while the user is asked (no warm-up)");
    checks.check(audioFiles().length === 0, `the audio folder holds no file (${audioFiles().join(", ")})`);
    checks.check(
      (await page.locator(".topbar").getByRole("button", { name: "Start recording" }).count()) === 1,
      "the top bar shows no recording",
    );
    // The prompt's own toast lies over its buttons for a moment; the picture is of the prompt.
    await page.locator(".toast", { hasText: "Zoom meeting detected" }).first().waitFor({ state: "detached", timeout: 15000 });
    await out.shot(page, "02-prompt-zoom");
  });

  await step("Dismiss closes the prompt and records nothing", async () => {
    await prompt().getByRole("button", { name: "Dismiss" }).click();
    await prompt().waitFor({ state: "detached", timeout: 10000 });
    await page.waitForTimeout(3000);
    const health = await invoke(page, "get_capture_health");
    checks.check(health.isCapturing === false, "nothing records after Dismiss");
    checks.check(audioFiles().length === 0, "and no file was written");
    checks.check((await prompt().count()) === 0, "the prompt stays closed while the call goes on");
    await out.shot(page, "03-dismissed");
  });

  await step("the next call's Start recording, from the keyboard, starts the recording", async () => {
    // The call moves to another application: the detector ends Zoom's meeting and confirms the new one.
    endZoom();
    call("Slack", "slack.exe");
    await prompt().waitFor({ timeout: DETECTED_MS });
    checks.check((await prompt().textContent()).includes("Slack"), "a new prompt names the new application");
    checks.check((await invoke(page, "get_capture_health")).isCapturing === false, "nothing records before the answer");
    await prompt().getByRole("button", { name: "Dismiss" }).focus();
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    checks.check(focused === "Start recording", `Tab moves from Dismiss to Start recording (${focused})`);
    await page.keyboard.press("Enter");
    await prompt().waitFor({ state: "detached", timeout: 15000 });
    await page.locator(".topbar .rec-label", { hasText: "Slack" }).waitFor({ timeout: 15000 });
    await page.waitForFunction(() => document.querySelector(".topbar .timer")?.textContent >= "00:00:03", null, { timeout: 30000 });
    const health = await invoke(page, "get_capture_health");
    checks.check(health.isCapturing === true && health.kind === "automatic" && health.appName === "Slack", `the back end records the meeting automatically (${JSON.stringify(health)})`);
    checks.check(audioFiles().some((f) => /^meeting_\d+\.wav$/.test(f)), `its recording is in the audio folder (${audioFiles().join(", ")})`);
    const timer = await page.locator(".topbar .timer").textContent();
    checks.check(timer >= "00:00:03", `the top bar's timer runs (${timer})`);
    await out.shot(page, "04-recording-slack");
  });
});
