// The main tasks with the keyboard alone, the focus checked at each step and axe-core run on
// each view reached: the top bar first in the tab order, a recording started and stopped
// (PulseAudio), a meeting opened from the list and played, renamed, exported through the
// ⋮ menu and the page's file dialog, found by the search's arrow keys, the delete question
// keeping Tab inside and giving the focus back, and a setting changed and saved.
// Usage: node page_a11y_keyboard.mjs <tallywick> <output folder>
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { browserTest, checkAccessible, earlierToday, invoke, sql, tone } from "./harness.mjs";

const t = browserTest("page_a11y_keyboard.mjs", ["tallywick", "output folder"]);
const [exe] = t.args;
const { checks, out, scratch } = t;
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

function seed(dataDir) {
  const audioDir = path.join(dataDir, "audio");
  mkdirSync(audioDir, { recursive: true });
  const wav = tone(path.join(audioDir, "planning.wav"), 20, { freq: 330, vol: 0.3 });
  const start = earlierToday(3600_000);
  const segments = [
    { startSecs: 0, endSecs: 6, text: "Let us go through the budget for the quarter.", speakerLabel: "speaker_0", speakerId: null },
    { startSecs: 6, endSecs: 12, text: "The hiring plan needs two more engineers.", speakerLabel: "speaker_1", speakerId: null },
    { startSecs: 12, endSecs: 20, text: "Then we approve the budget today.", speakerLabel: "speaker_0", speakerId: null },
  ];
  sql(
    dataDir,
    `INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status, processing_time_secs, notes, description, quality_tier, detected_language)
       VALUES ('cccccccc-3333-4333-8333-000000000001', 'Planning review', ${q(start.toISOString())}, ${q(new Date(start.getTime() + 20000).toISOString())}, 20, ${q(wav)}, 'completed', 3, '', '', 'high', 'en');
     INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source)
       VALUES ('cccccccc-3333-4333-8333-000000000002', 1, 'en', ${q(segments.map((s) => s.text).join(" "))}, ${q(JSON.stringify(segments))}, 'whisper-local:small');
     INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, decisions_json, source, persona, persona_insights, open_questions_json)
       VALUES ('cccccccc-3333-4333-8333-000000000003', 1, 'en', 'The team reviewed the budget.', '[]', '[]', '[]', 'rule-based', 'General', NULL, '[]');`,
  );
}

const app = await t.app(exe);
let page;
const step = t.steps(() => page, { escape: true });

/** What has the focus: its accessible-ish name (aria-label, else its text) and where it is. */
const focused = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { name: "(document)", inTopbar: false, tag: "body" };
    return {
      name: (el.getAttribute("aria-label") || el.textContent || "").replace(/\s+/g, " ").trim(),
      tag: el.tagName.toLowerCase(),
      role: el.getAttribute("role"),
      inTopbar: !!el.closest(".topbar"),
      inDialog: !!el.closest('[aria-modal="true"]'),
      inSettings: !!el.closest(".settings-view"),
    };
  });

/** Presses Tab until the focus is on a control named `name` (a string or pattern); answers
 * the number of presses, or throws after `max`. */
async function tabTo(name, { max = 60, back = false } = {}) {
  for (let n = 1; n <= max; n++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    const f = await focused();
    if (typeof name === "string" ? f.name === name : name.test(f.name)) return n;
  }
  throw new Error(`no "${name}" within ${max} Tab presses (at "${(await focused()).name}")`);
}

async function expectFocus(what, test) {
  // The focus settles after the view's update.
  let f;
  for (let i = 0; i < 20; i++) {
    f = await focused();
    if (test(f)) break;
    await page.waitForTimeout(100);
  }
  checks.check(test(f), `${what} (focus on ${f.tag} "${f.name}")`);
}

const axe = (view) => checkAccessible(checks, page, view);

await t.run(async () => {
  page = await t.open(app);
  seed(app.dataDir);
  await page.reload();
  await page.locator(".sidebar [data-meeting-id]").first().waitFor({ timeout: 15000 });

  await step("the top bar comes first in the tab order", async () => {
    await page.keyboard.press("Tab");
    await expectFocus("the first Tab lands in the top bar", (f) => f.inTopbar);
    await axe("home");
  });

  await step("record and stop with the keyboard", async () => {
    if (!t.pulse("the keyboard recording")) return;
    await tabTo("Start recording");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Stop recording" }).first().waitFor({ timeout: 20000 });
    await expectFocus("after Record the focus is on Stop", (f) => f.name === "Stop recording" && f.inTopbar);
    await out.shot(page, "01-recording");
    await axe("recording");
    await page.waitForTimeout(2500);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Start recording" }).first().waitFor({ timeout: 20000 });
    await expectFocus("after Stop the focus is on Record", (f) => f.name === "Start recording" && f.inTopbar);
    // The recording becomes a meeting; wait until its processing has settled.
    for (let i = 0; i < 100 && (await invoke(page, "list_meetings", { limit: 10, offset: 0 })).length < 2; i++) await page.waitForTimeout(200);
  });

  await step("open and play a meeting", async () => {
    const card = page.locator(".sidebar [data-meeting-id]", { hasText: "Planning review" }).locator("button").first();
    await card.focus();
    await page.keyboard.press("Enter");
    await page.locator(".detail h1", { hasText: "Planning review" }).waitFor({ timeout: 10000 });
    await expectFocus("opening a meeting moves the focus to its title", (f) => f.tag === "h1" && f.name === "Planning review");
    const stops = await tabTo("Transcript", { max: 15 });
    checks.check(stops <= 12, `the Transcript tab is ${stops} Tab presses from the title`);
    await page.keyboard.press("Enter");
    await page.locator(".conversation").waitFor({ timeout: 10000 });
    await axe("detail-transcript");
    await tabTo("Play");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Pause" }).waitFor({ timeout: 10000 });
    await expectFocus("Play leaves the focus on the player's button, now Pause", (f) => f.name === "Pause");
    let time = 0;
    for (let i = 0; i < 50 && time <= 0.3; i++) {
      await page.waitForTimeout(100);
      time = await page.evaluate(() => document.querySelector("audio")?.currentTime ?? 0);
    }
    checks.check(time > 0.3, `the recording plays (at ${time.toFixed(2)} s)`);
    await page.keyboard.press("Enter");
    await out.shot(page, "02-played");
  });

  await step("the transcript by paragraphs: Enter on one plays from it; a speaker renamed by keyboard keeps the player's place", async () => {
    const paragraphs = page.locator(".conversation .message");
    checks.check((await paragraphs.count()) === 3, `the three sentences of two speakers read as three paragraphs (${await paragraphs.count()})`);
    await paragraphs.nth(1).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector(".message.active")?.getAttribute("data-index") === "1", null, { timeout: 5000 });
    const at = await page.evaluate(() => document.querySelector("audio").currentTime);
    checks.check(Math.abs(at - 6) < 0.6, `Enter on the second paragraph moves the player to its start (${at.toFixed(2)} s)`);
    await paragraphs.nth(1).focus();
    await tabTo(/^Rename speaker/, { max: 2, back: true });
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Tag speaker" }).waitFor({ timeout: 5000 });
    await expectFocus("the speaker picker takes the focus", (f) => f.tag === "input");
    await page.keyboard.type("Dana Whit");
    await page.keyboard.press("Enter");
    await page.locator(".speaker-name", { hasText: "Dana Whit" }).first().waitFor({ timeout: 10000 });
    await expectFocus("the focus is back on the renamed speaker", (f) => f.name === "Rename speaker Dana Whit");
    await page.waitForTimeout(500);
    const after = await page.evaluate(() => document.querySelector("audio").currentTime);
    checks.check(Math.abs(after - at) < 0.6, `renaming the speaker leaves the player where it was (${at.toFixed(2)} s, then ${after.toFixed(2)} s)`);
    await out.shot(page, "02b-speaker-renamed");
  });

  await step("rename the meeting with the keyboard", async () => {
    await page.locator(".detail h1").focus();
    await tabTo("Rename meeting", { max: 3 });
    await page.keyboard.press("Enter");
    await expectFocus("Rename puts the focus in the title field", (f) => f.tag === "input");
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.type("Planning review, renamed");
    await page.keyboard.press("Enter");
    await page.locator(".detail h1", { hasText: "Planning review, renamed" }).waitFor({ timeout: 10000 });
    await expectFocus("after the rename the focus is back on the title", (f) => f.tag === "h1");
    const m = await invoke(page, "get_meeting", { id: 1 });
    checks.check(m.title === "Planning review, renamed", `the new title is stored (${m.title})`);
  });

  await step("export through the menu and the page's file dialog", async () => {
    const target = path.join(scratch, "planning.md");
    await page.getByRole("button", { name: "More actions" }).focus();
    await page.keyboard.press("Enter");
    await expectFocus("the menu opened by Enter takes the focus to its first item", (f) => f.role === "menuitem");
    await axe("detail-menu");
    let n = 0;
    while ((await focused()).name !== "Export as Markdown" && n++ < 8) await page.keyboard.press("ArrowDown");
    checks.check((await focused()).name === "Export as Markdown", "the arrow keys reach Export as Markdown");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: /Export|Save/ });
    await dialog.waitFor({ timeout: 10000 });
    await expectFocus("the file dialog takes the focus", (f) => f.inDialog);
    await axe("file-dialog");
    await out.shot(page, "03-export-dialog");
    // The path field holds the proposed name: type the whole path.
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.type(target);
    await page.keyboard.press("Enter");
    for (let i = 0; i < 50 && !existsSync(target); i++) await page.waitForTimeout(100);
    checks.check(existsSync(target) && readFileSync(target, "utf8").includes("Planning review"), "the export is written where typed");
    await expectFocus("after the export the focus is back on the menu's button", (f) => f.name === "More actions");
  });

  await step("the menu closes on Escape and the delete question keeps the focus inside", async () => {
    await page.keyboard.press("ArrowDown");
    await expectFocus("ArrowDown on the menu's button opens it", (f) => f.role === "menuitem");
    await page.keyboard.press("Escape");
    await expectFocus("Escape closes the menu back to its button", (f) => f.name === "More actions");
    await page.keyboard.press("ArrowUp");
    await expectFocus("ArrowUp opens it at its last item", (f) => f.name === "Delete meeting");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: /Delete/ }).waitFor({ timeout: 5000 });
    await expectFocus("the delete question takes the focus", (f) => f.inDialog);
    await axe("delete-dialog");
    for (let i = 0; i < 5; i++) await page.keyboard.press("Tab");
    await expectFocus("Tab stays inside the question", (f) => f.inDialog);
    await page.keyboard.press("Escape");
    await expectFocus("Escape gives the focus back to the menu's button", (f) => f.name === "More actions");
    checks.check((await invoke(page, "get_meeting", { id: 1 })).title.startsWith("Planning review"), "the meeting is still there");
  });

  await step("search by keyboard", async () => {
    await page.locator(".back-bar button").focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+k");
    await expectFocus("Ctrl+K puts the focus in the search field", (f) => f.inDialog && f.role === "combobox");
    await page.keyboard.type("hiring");
    await page.getByRole("option").first().waitFor({ timeout: 10000 });
    await axe("search-results");
    await page.keyboard.press("ArrowDown");
    checks.check((await page.getByRole("option", { selected: true }).count()) === 1, "ArrowDown marks a result");
    await page.keyboard.press("Enter");
    await page.locator(".detail h1", { hasText: "Planning review" }).waitFor({ timeout: 10000 });
    await expectFocus("Enter opens the result, the focus on its title", (f) => f.tag === "h1");
  });

  await step("settings: open, change, save and leave by keyboard", async () => {
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).waitFor();
    await expectFocus("opening Settings moves the focus into them", (f) => f.inSettings && f.name === "Transcription");
    await tabTo("Recording", { max: 3 });
    await page.keyboard.press("Enter");
    await page.waitForTimeout(300);
    await axe("settings-recording");
    const before = await invoke(page, "get_settings");
    // The first switch of the section.
    let name = "";
    for (let i = 0; i < 25; i++) {
      const role = await page.evaluate(() => document.activeElement?.getAttribute("role"));
      if (role === "switch") {
        name = (await focused()).name;
        break;
      }
      await page.keyboard.press("Tab");
    }
    checks.check(name !== "", `Tab reaches a switch (${name})`);
    await page.keyboard.press("Space");
    await tabTo("Save Settings");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "✓ Saved" }).waitFor({ timeout: 10000 });
    await expectFocus("after Save the focus stays on the save button", (f) => /Saved|Save Settings/.test(f.name));
    const after = await invoke(page, "get_settings");
    checks.check(JSON.stringify(before) !== JSON.stringify(after), "the changed setting is stored");
    await out.shot(page, "04-settings-saved");
    await page.keyboard.press("Escape");
    await page.locator(".topbar").waitFor({ timeout: 10000 });
    await expectFocus("leaving Settings gives the focus to the top bar's Settings button", (f) => f.inTopbar && f.name === "Settings");
  });
});
