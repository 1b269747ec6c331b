// A recording started while both sides' devices are suspended, in a real browser against
// the PulseAudio daemon: the top bar says "Starting…" with no timer for as long as no audio
// comes (past the start's own answer), and shows REC with a timer counting from the audio's
// first moment once the devices resume; Ctrl+R stops it.
// Usage: node page_timeline.mjs <tallywick> <output folder>
import { spawnSync } from "node:child_process";
import { browserTest } from "./harness.mjs";

const t = browserTest("page_timeline.mjs", ["tallywick", "output folder"]);
const [exe] = t.args;
const { checks, out } = t;
const sinks = ["tw_speaker", process.env.TALLYWICK_PULSE_MIC_SINK || "tw_mic_sink"];
const suspend = (on) => {
  for (const sink of sinks) spawnSync("pactl", ["suspend-sink", sink, on ? "1" : "0"], { stdio: "ignore" });
};

await t.run(async () => {
  if (!t.pulse("the suspended start")) return;
  const app = await t.app(exe, { env: { PATH: "/usr/bin:/bin" } });
  const page = await t.open(app);
  const step = t.steps(() => page);
  const label = page.locator(".topbar .rec-label");

  suspend(true);
  t.atEnd(() => suspend(false));
  await step("while no audio comes the top bar says Starting… and runs no timer", async () => {
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).click();
    await label.waitFor({ timeout: 15000 });
    checks.check((await label.textContent()) === "Starting…", "the top bar says Starting… at once");
    // Past the start's answer (it answers after 5 s without audio).
    await page.waitForTimeout(6500);
    checks.check((await label.textContent()) === "Starting…", "still Starting… once the start has answered without audio");
    checks.check((await page.locator(".topbar .timer").count()) === 0, "and no timer runs");
    checks.check((await page.getByText("Recording started").count()) === 0, "no toast says the recording started");
    await out.shot(page, "01-starting");
  });

  await step("once the devices resume: REC, its timer from the audio's first moment; Ctrl+R stops it", async () => {
    suspend(false);
    const resumed = Date.now();
    await page.waitForFunction(() => document.querySelector(".topbar .rec-label")?.textContent === "REC", null, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector(".topbar .timer")?.textContent >= "00:00:02", null, { timeout: 15000 });
    const shown = await page.locator(".topbar .timer").textContent();
    const seconds = Number(shown.split(":").at(-1));
    const since = (Date.now() - resumed) / 1000;
    checks.check(seconds <= Math.ceil(since) + 1, `the timer (${shown}) counts from the resume (${since.toFixed(1)} s ago), not from the click`);
    await out.shot(page, "02-recording");
    await page.keyboard.press("Control+r");
    await page.getByText("Recording stopped — processing...").waitFor({ timeout: 30000 });
    await page.locator(".topbar").getByRole("button", { name: "Start recording" }).waitFor({ timeout: 15000 });
    await out.shot(page, "03-stopped");
  });
});
