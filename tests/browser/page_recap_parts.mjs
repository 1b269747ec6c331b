// Notes the rules made in place of the chosen model, in a real browser: with "Local AI"
// chosen and no language-model tool anywhere, a meeting processed from the page gets the
// rules' recap, and the page says so (a warning toast with the reason instead of "Meeting
// notes ready!", the meeting's banner, the Summary tab's "Made by rules"), as its stored
// message does.
// Usage: node page_recap_parts.mjs <tallywick> <fake whisper-cli> <output folder>
import { rmSync } from "node:fs";
import path from "node:path";
import { browserTest, importAudio, invoke, meetingStatus, placeModel, placeTool, tone } from "./harness.mjs";

const t = browserTest("page_recap_parts.mjs", ["tallywick", "fake whisper-cli", "output folder"]);
const [exe, whisperFake] = t.args;
const { checks, out, scratch } = t;
const NOTICE =
  "The local model could not write the recap (llama-cli not found. Place llama-cli in the bin/ folder or install it to your PATH); these notes were made by rules instead.";

const app = await t.app(exe, {
  env: { PATH: "/usr/bin:/bin" },
  prepare: (home, dataDir) => {
    placeTool(dataDir, whisperFake, "whisper-cli");
    placeModel(dataDir, "ggml-small.en-q5_1.bin");
  },
});
// No language-model tool in the data folder or on the search path.
rmSync(path.join(app.dataDir, "bin", "llama-cli"), { force: true });

let page;

await t.run(async () => {
  page = await t.open(app);
  const settings = await invoke(page, "get_settings");
  await invoke(page, "update_settings", { settings: { ...settings, summaryMode: "llm-local" } });

  const id = await importAudio(page, tone(path.join(scratch, "review.wav"), 12));
  await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
  const warning = page.locator(".toasts .toast", { hasText: "Notes made by rules" });
  await warning.waitFor({ timeout: 120000 });
  const said = (await warning.textContent()).replace(/\s+/g, " ");
  checks.check(said.includes("the local model could not write the recap (llama-cli not found"), `the toast gives the reason (${said})`);
  checks.check((await page.locator(".toasts .toast", { hasText: "Meeting notes ready!" }).count()) === 0, "no toast claims the model's notes are ready");
  await out.shot(page, "01-rules-toast");

  const m = await meetingStatus(page, id, ["completed", "failed", "transcription-failed"], { timeout: 30000, every: 300 });
  checks.check(m.status === "completed", `the meeting is processed (${m.status})`);
  checks.check(m.recap?.source === "rule-based", `its recap's source is the rules (${m.recap?.source})`);
  checks.check((m.errorMsg ?? "").endsWith(NOTICE), `the meeting's message says the rules stood in (${m.errorMsg})`);

  const banner = page.locator(".detail .banner.rules-fallback");
  await banner.waitFor({ timeout: 15000 });
  checks.check((await banner.textContent()).replace(/\s+/g, " ").trim() === NOTICE, "the meeting's banner says the rules stood in, and why");
  await page.getByRole("tab", { name: "Summary" }).click();
  await page.locator(".attribution", { hasText: "Made by rules" }).waitFor({ timeout: 15000 });
  checks.check(true, "the Summary tab says the notes were made by rules");
  await out.shot(page, "02-rules-banner");
});
