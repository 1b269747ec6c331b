// The player of a long meeting as chromium sees it: the real program in serve mode over a
// meeting with a two-hour recording (16 kHz mono 16-bit, 230 MB); the time from the click on
// the Transcript tab until the player knows the recording's length (it can play), the time a
// seek to the last minutes takes, and the page's peak script heap meanwhile (sampled every
// 50 ms). With --baseline-exe another build runs the same, interleaved; medians are printed.
//
//   node bench/shell/player.mjs --exe build-rel/src/app/tallywick [--baseline-exe OTHER] [--runs 5]
import { spawnSync } from "node:child_process";
import { linkSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchBrowser, requirePage, skipOnboarding, sql, startApp } from "../../tests/browser/harness.mjs";

const playwright = requirePage();

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const runs = Number(opt("--runs", "5"));
const seconds = 2 * 3600;

const scratch = mkdtempSync(path.join(tmpdir(), "tallywick-player-bench-"));
const recording = path.join(scratch, "two_hours.wav");
const made = spawnSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", recording, "synth", String(seconds), "whitenoise", "vol", "0.05"]);
if (made.status !== 0) throw new Error(`sox failed: ${made.stderr}`);

async function startProgram(label, exe) {
  const app = await startApp(exe, {
    env: { TALLYWICK_LOG: "warn" },
    prepare: (home, dataDir) => {
      mkdirSync(path.join(dataDir, "audio"), { recursive: true });
      linkSync(recording, path.join(dataDir, "audio", "two_hours.wav"));
    },
  });
  return { label, app, wav: path.join(app.dataDir, "audio", "two_hours.wav") };
}

function seed(program) {
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const segments = Array.from({ length: 120 }, (_, i) => ({
    startSecs: i * 60, endSecs: i * 60 + 50, text: `Part ${i} of the long meeting.`, speakerLabel: i % 2 ? "You" : "Remote", speakerId: null,
  }));
  const start = new Date(Date.now() - 3 * 3600_000).toISOString();
  sql(program.app.dataDir, `
    INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status, processing_time_secs, notes, description, quality_tier, detected_language)
      VALUES ('bbbbbbbb-1111-4111-8111-000000000001', 'Two-hour planning', ${q(start)}, ${q(start)}, ${seconds}, ${q(program.wav)}, 'completed', 1, '', '', 'high', 'en');
    INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source)
      VALUES ('bbbbbbbb-1111-4111-8111-000000000002', (SELECT id FROM meetings WHERE uuid = 'bbbbbbbb-1111-4111-8111-000000000001'), 'en',
              ${q(segments.map((s) => s.text).join(" "))}, ${q(JSON.stringify(segments))}, 'whisper-local:small');`);
}

// One fresh page: open the meeting, then the Transcript tab; ms until playable, ms of a seek
// to the last minutes, and the peak script heap in MB.
async function openPlayer(browser, program) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await skipOnboarding(context);
  const page = await context.newPage();
  await page.goto(program.app.url);
  const card = page.locator(".sidebar [data-meeting-id]").first();
  await card.waitFor({ timeout: 30000 });
  await card.click();
  await page.locator(".detail h1").waitFor();
  const cdp = await context.newCDPSession(page);
  let peak = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const h = await cdp.send("Runtime.getHeapUsage").catch(() => null);
      if (h) peak = Math.max(peak, h.usedSize);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const t0 = Date.now();
  await page.getByRole("tab", { name: "Transcript" }).click();
  await page.waitForFunction((s) => (document.querySelector(".player audio")?.duration ?? 0) >= s - 1, seconds, {
    timeout: 120000,
    polling: 20,
  });
  const playable = Date.now() - t0;
  const seek = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const audio = document.querySelector(".player audio");
        const t = performance.now();
        audio.addEventListener("seeked", () => resolve(performance.now() - t), { once: true });
        audio.currentTime = audio.duration - 120;
      }),
  );
  sampling = false;
  await sampler;
  await context.close();
  return { playable, seek, heapMB: peak / (1024 * 1024) };
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const programs = [await startProgram("program", opt("--exe"))];
if (opt("--baseline-exe")) programs.push(await startProgram("baseline", opt("--baseline-exe")));
const browser = await launchBrowser(playwright);
try {
  // The store exists once the page has loaded; the meeting goes in before the runs.
  for (const p of programs) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(p.app.url);
    await page.locator(".topbar, .settings-view").first().waitFor({ timeout: 30000 });
    await context.close();
    seed(p);
  }
  const results = Object.fromEntries(programs.map((p) => [p.label, []]));
  for (let i = 0; i < runs; i++) for (const p of programs) results[p.label].push(await openPlayer(browser, p));
  for (const p of programs) {
    const r = results[p.label];
    console.log(
      `${p.label.padEnd(9)} playable ${median(r.map((x) => x.playable)).toFixed(0)} ms after the Transcript tab, ` +
        `seek to the end ${median(r.map((x) => x.seek)).toFixed(1)} ms, peak script heap ${median(r.map((x) => x.heapMB)).toFixed(1)} MB`,
    );
  }
  console.log(`medians of ${runs} interleaved runs`);
} finally {
  await browser.close();
  for (const p of programs) await p.app.stop();
  rmSync(scratch, { recursive: true, force: true });
}
