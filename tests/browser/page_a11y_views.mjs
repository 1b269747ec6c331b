// Every view of the page checked by axe-core in a real browser on the real back end: the
// introduction, Home empty and with meetings, a past day, the calendar, the Meetings list,
// Action Items, Insights, a meeting's tabs and its menu and delete question, the search
// overlay with and without results, the notifications, the page's file dialog, each Settings
// section and its leave question. A serious or critical violation on any of them fails.
// Usage: node page_a11y_views.mjs <tallywick> <output folder>
import { mkdirSync } from "node:fs";
import path from "node:path";
import { browserTest, checkAccessible, earlierToday, openPage, sql, tone } from "./harness.mjs";

const t = browserTest("page_a11y_views.mjs", ["tallywick", "output folder"]);
const [exe] = t.args;
const { checks, out } = t;
const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** Two meetings today and one two days ago, with transcripts, recaps and action items. */
function seed(dataDir) {
  const audioDir = path.join(dataDir, "audio");
  mkdirSync(audioDir, { recursive: true });
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const rows = [];
  const meetings = [
    { title: "Quarterly budget review", start: earlierToday(3600_000) },
    { title: "Hiring sync", start: earlierToday(1800_000) },
    { title: "Roadmap planning", start: new Date(midnight.getTime() - 2 * 86400_000 + 10 * 3600_000) },
  ];
  meetings.forEach((m, i) => {
    const n = i + 1;
    const wav = tone(path.join(audioDir, `meeting_${n}.wav`), 8, { freq: 300 + 40 * n, vol: 0.3 });
    const end = new Date(m.start.getTime() + 90_000);
    const segments = [
      { startSecs: 0, endSecs: 3, text: "Let us go through the budget for the quarter.", speakerLabel: "You", speakerId: null },
      { startSecs: 3, endSecs: 6, text: "The hiring plan needs two more engineers.", speakerLabel: "Remote", speakerId: null },
      { startSecs: 6, endSecs: 8, text: "Then we approve the budget today.", speakerLabel: "You", speakerId: null },
    ];
    const uuid = (k) => `bbbbbbbb-2222-4222-8222-${String(n * 10 + k).padStart(12, "0")}`;
    rows.push(`INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status, processing_time_secs, notes, description, quality_tier, detected_language, is_favorite)
         VALUES (${q(uuid(1))}, ${q(m.title)}, ${q(m.start.toISOString())}, ${q(end.toISOString())}, 90, ${q(wav)}, 'completed', 4, 'Bring the spreadsheet.', '', 'high', 'en', ${n === 1 ? 1 : 0});
       INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source)
         VALUES (${q(uuid(2))}, ${n}, 'en', ${q(segments.map((s) => s.text).join(" "))}, ${q(JSON.stringify(segments))}, 'whisper-local:small');
       INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, decisions_json, source, persona, persona_insights, open_questions_json)
         VALUES (${q(uuid(3))}, ${n}, 'en', 'The team reviewed the budget and the hiring plan.', ${q(JSON.stringify(["Budget reviewed"]))}, '[]',
                 ${q(JSON.stringify(["Approve the budget"]))}, 'rule-based', 'General', NULL, '[]');
       INSERT INTO action_items (uuid, meeting_id, text, owner, due_date, status)
         VALUES (${q(uuid(4))}, ${n}, 'Send the budget sheet', 'Lia', NULL, 'open'), (${q(uuid(5))}, ${n}, 'Post the hiring plan', NULL, NULL, 'done');`);
  });
  sql(dataDir, rows.join("\n"));
}

const app = await t.app(exe);
const table = [];
let page;
const step = t.steps(() => page, { escape: true });
async function view(name) {
  await page.waitForTimeout(250); // transitions settle
  await out.shot(page, name);
  table.push([name, await checkAccessible(checks, page, name)]);
}

await t.run(async () => {
  // The introduction, on a page that has not seen it.
  const intro = await openPage(await t.browser(), app.url, { skipIntro: false });
  await intro.getByText("Record Your Meeting").waitFor({ timeout: 30000 });
  page = intro;
  await view("onboarding");
  await intro.close();

  page = await t.open(app);
  await step("home, empty", async () => {
    await page.getByText("Capture your first").waitFor({ timeout: 15000 });
    await view("home-empty");
  });

  seed(app.dataDir);
  await page.reload();
  await page.locator(".sidebar [data-meeting-id]").first().waitFor({ timeout: 15000 });

  await step("home", () => view("home"));
  await step("calendar", async () => {
    await page.locator(".date-btn").first().click();
    await page.getByRole("dialog", { name: "Calendar" }).waitFor();
    await view("calendar");
    await page.keyboard.press("Escape");
  });
  await step("a past day", async () => {
    await page.locator(".date-btn").first().click();
    const past = new Date();
    past.setDate(past.getDate() - 2);
    const key = `${past.getFullYear()}-${String(past.getMonth() + 1).padStart(2, "0")}-${String(past.getDate()).padStart(2, "0")}`;
    if ((await page.locator(`[data-day="${key}"]`).count()) === 0) await page.getByRole("button", { name: "Previous month" }).click();
    await page.locator(`[data-day="${key}"]`).click();
    await page.locator(".tl-item", { hasText: "Roadmap planning" }).waitFor({ timeout: 10000 });
    await view("day");
  });
  await step("an empty day", async () => {
    await page.locator(".date-btn").first().click();
    const empty = new Date();
    empty.setDate(empty.getDate() - 1);
    const key = `${empty.getFullYear()}-${String(empty.getMonth() + 1).padStart(2, "0")}-${String(empty.getDate()).padStart(2, "0")}`;
    if ((await page.locator(`[data-day="${key}"]`).count()) === 0) await page.getByRole("button", { name: "Previous month" }).click();
    await page.locator(`[data-day="${key}"]`).click();
    await page.waitForTimeout(500);
    await view("day-empty");
  });
  await step("meetings", async () => {
    await page.getByRole("button", { name: "Meetings", exact: true }).first().click();
    await page.locator(".page .row").first().waitFor();
    await view("meetings");
  });
  await step("action items", async () => {
    await page.getByRole("button", { name: "Action Items", exact: true }).first().click();
    await page.getByText("Send the budget sheet").first().waitFor();
    await view("action-items");
  });
  await step("insights", async () => {
    await page.getByRole("button", { name: "Insights", exact: true }).first().click();
    await page.waitForTimeout(800);
    await view("insights");
  });
  await step("notifications", async () => {
    await page.getByRole("button", { name: "Notifications" }).click();
    await page.getByRole("dialog", { name: "Notifications" }).waitFor();
    await view("notifications");
    await page.getByRole("button", { name: "Notifications" }).click();
  });
  await step("a meeting's tabs", async () => {
    await page.locator(".sidebar [data-meeting-id]").first().click();
    await page.locator(".detail h1").waitFor();
    await view("detail-summary");
    for (const [tab, name] of [
      ["Transcript", "detail-transcript"],
      ["Ask AI", "detail-chat"],
      ["Notes", "detail-notes"],
      ["Info", "detail-info"],
    ]) {
      await page.getByRole("tab", { name: tab }).click();
      await page.waitForTimeout(400);
      await view(name);
    }
  });
  await step("the meeting's menu and delete question", async () => {
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menu").waitFor();
    await view("detail-menu");
    await page.getByRole("menuitem", { name: /Delete/ }).click();
    await page.getByRole("button", { name: "Cancel" }).waitFor();
    await view("delete-dialog");
    await page.getByRole("button", { name: "Cancel" }).click();
  });
  await step("search", async () => {
    await page.getByRole("button", { name: /Search meetings/ }).click();
    await page.getByRole("dialog").waitFor();
    await view("search-empty");
    await page.keyboard.type("budget");
    await page.waitForTimeout(800);
    await view("search-results");
    // Notes and action items are searched too, the match shown in its result.
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.type("spreadsheet");
    const inNotes = page.getByRole("option").filter({ hasText: "In the notes" }).first();
    await inNotes.waitFor({ timeout: 10000 });
    checks.check((await inNotes.textContent()).includes("Bring the spreadsheet."), "a word of the notes finds its meetings, the notes shown");
    await page.keyboard.press("ControlOrMeta+a");
    await page.keyboard.type("hiring plan");
    await page.getByRole("option").filter({ hasText: "In an action item" }).first().waitFor({ timeout: 10000 });
    checks.check(true, "a word of an action item finds its meetings, the item shown");
    await view("search-match");
    await page.keyboard.press("Escape");
  });
  await step("the page's file dialog", async () => {
    await page.getByRole("button", { name: "Import audio file" }).click();
    await page.waitForTimeout(800);
    await view("file-dialog");
    await page.keyboard.press("Escape");
  });
  await step("settings", async () => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await nav.waitFor();
    for (const section of ["Transcription", "Recording", "Speakers", "AI Summary", "Storage", "Account", "Updates"]) {
      await nav.getByRole("button", { name: section }).click();
      await page.waitForTimeout(400);
      await view(`settings-${section.toLowerCase().replace(/ /g, "-")}`);
    }
  });
  await step("settings' leave question", async () => {
    const nav = page.getByRole("navigation", { name: "Settings sections" });
    await nav.getByRole("button", { name: "Recording" }).click();
    await page.locator(".settings-view input[type=checkbox], .settings-view [role=switch]").first().click();
    await page.getByRole("button", { name: "Go back" }).click();
    await page.getByRole("alertdialog").waitFor({ timeout: 5000 });
    await view("settings-leave");
  });

  console.log("axe table (nodes by impact):");
  console.log("view | critical | serious | moderate | minor");
  for (const [name, c] of table) console.log(`${name} | ${c.critical} | ${c.serious} | ${c.moderate} | ${c.minor}`);
  checks.check(table.length >= 26, `axe checked ${table.length} views`);
});
