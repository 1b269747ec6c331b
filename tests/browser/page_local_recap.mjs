// The local recap in a real browser with the real language-model tool (llama-cli as
// scripts/setup builds it) and the generated model installed as the Phi model's file: the
// page's local model choice shows that file as downloaded and the other one as not; with
// "Local AI" chosen and saved, an imported meeting processed from the page gets the
// model's recap, and its Summary tab shows it.
// Usage: node page_local_recap.mjs <tallywick> <fake_services> <fake whisper-cli> <llama-cli>
//        <gguf-py folder> <model script> <output folder>
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { browserTest, importAudio, invoke, meetingStatus, placeModel, placeTool, tone } from "./harness.mjs";

const t = browserTest("page_local_recap.mjs", [
  "tallywick",
  "fake_services",
  "fake whisper-cli",
  "llama-cli",
  "gguf-py",
  "model script",
  "output folder",
]);
const [exe, servicesExe, whisperFake, llamaCli, ggufPy, modelScript] = t.args;
if (!existsSync(llamaCli) || !existsSync(path.join(ggufPy, "gguf"))) {
  const why = `llama-cli or its gguf-py is not built at ${llamaCli} (run scripts/setup)`;
  // The test script requires the tool: a machine where setup did not build it fails.
  if (process.env.TALLYWICK_REQUIRE_LLAMA_CLI) {
    console.log(`FAIL: ${why}`);
    process.exit(1);
  }
  console.log(`skipped: ${why}`);
  process.exit(77);
}
const { checks, out, scratch } = t;
const account = { email: "lena@example.com", password: "correct-horse-battery", name: "Lena Ortiz" };
// What the generated model answers, whatever the transcript (make_llama_model.py).
const SUMMARY = "The generated model read the budget review.";
const KEY_POINT = "The budget review is on Monday";
const DECISION = "Keep the launch date";

const services = await t.services(servicesExe, [account]);
const app = await t.app(exe, {
  env: services.appEnv,
  prepare: (home, dataDir) => {
    placeTool(dataDir, whisperFake, "whisper-cli");
    placeTool(dataDir, llamaCli, "llama-cli");
    placeModel(dataDir, "ggml-small.en-q5_1.bin");
    const made = spawnSync("/usr/bin/python3", [modelScript, ggufPy, path.join(dataDir, "models", "Phi-4-mini-instruct-Q4_K_M.gguf")], {
      encoding: "utf8",
    });
    if (made.status !== 0) throw new Error(`the model script failed: ${made.stderr}`);
  },
});

let page;

const statusOf = (id, statuses, timeout) => meetingStatus(page, id, statuses, { timeout, every: 500 });

await t.run(async () => {
  page = await t.open(app, { account });

  // The local model choice, as a user opens it.
  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "AI Summary", exact: true }).click();
  await page.locator(".choice", { hasText: "Local AI" }).click();
  const phi = page.locator('.model-card[data-model-id="phi4Mini"]');
  const gemma = page.locator('.model-card[data-model-id="gemma3_1b"]');
  await phi.getByText("✓ Downloaded").waitFor({ timeout: 15000 });
  checks.check(true, "the installed Phi model file shows as downloaded");
  checks.check((await gemma.getByRole("button", { name: "Download" }).count()) === 1, "the Gemma model, not installed, offers its download");
  checks.check((await gemma.getByText("✓ Downloaded").count()) === 0, "the Gemma model does not show as downloaded");
  await phi.click();
  checks.check((await phi.locator(".choose").getAttribute("aria-pressed")) === "true", "the Phi model is the chosen one");
  await out.shot(page, "01-local-model-choice");
  await page.getByRole("button", { name: /^(Save Settings|✓ Saved)$/ }).click();
  await page.getByRole("button", { name: "✓ Saved" }).waitFor({ timeout: 15000 });
  const saved = await invoke(page, "get_settings");
  checks.check(saved.summaryMode === "llm-local" && saved.localLlmModel === "phi4Mini", `the local mode and model are saved (${saved.summaryMode}, ${saved.localLlmModel})`);
  await page.keyboard.press("Escape");
  await page.locator(".topbar").waitFor({ timeout: 10000 });

  // An imported meeting processed from the page.
  const id = await importAudio(page, tone(path.join(scratch, "review.wav"), 12));
  await page.locator(".banner-actions").getByRole("button", { name: "Process" }).click();
  const m = await statusOf(id, ["completed", "failed", "transcription-failed"]);
  checks.check(m.status === "completed", `the meeting is processed (${m.status}${m.errorMsg ? `: ${m.errorMsg}` : ""})`);
  checks.check(m.recap?.source === "llm-local", `its recap is the local model's (${m.recap?.source})`);
  checks.check(m.recap?.summary === SUMMARY, `the recap is the generated model's answer (${m.recap?.summary})`);
  await page.getByRole("tab", { name: "Summary" }).click();
  await page.getByText(SUMMARY).first().waitFor({ timeout: 30000 });
  await page.getByText(KEY_POINT).first().waitFor({ timeout: 15000 });
  await page.getByText(DECISION).first().waitFor({ timeout: 15000 });
  checks.check(true, "the Summary tab shows the model's summary, key point and decision");
  // The action item, "[Ana] to send the design notes (by Friday)", is shown as its task
  // with its owner and deadline.
  const item = page.locator(".detail").getByText("to send the design notes", { exact: true }).first();
  await item.waitFor({ timeout: 15000 });
  checks.check(m.recap?.actionItems?.[0] === "[Ana] to send the design notes (by Friday)", `the action item is the model's (${m.recap?.actionItems?.[0]})`);
  await out.shot(page, "02-local-recap");
});
