// The library views in a real browser: a meeting with a transcript, recap and action items
// opened from the list, its audio played, renamed, notes and an action item edited, found
// by search, exported through the save dialog, and its day opened in the calendar where a
// daily note is saved. Screenshots of the list, the detail and the calendar.
// Usage: node page_library.mjs <tallywick> <fake_services> <output folder>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { answerDialogs, browserTest, earlierToday, invoke, served, sql, tone } from "./harness.mjs";

const t = browserTest("page_library.mjs", ["tallywick", "fake_services", "output folder"]);
const [exe, servicesExe] = t.args;
const { checks, out } = t;
const account = { email: "lib@example.com", password: "correct-horse-battery", name: "Lia Brook" };

const q = (s) => `'${String(s).replaceAll("'", "''")}'`;

/** A meeting an hour ago, as a processed recording leaves it in the store. */
function seedMeeting(dataDir) {
  const audioDir = path.join(dataDir, "audio");
  mkdirSync(audioDir, { recursive: true });
  const wav = path.join(audioDir, "budget_review.wav");
  tone(wav, 6, { freq: 330, vol: 0.3 });
  const start = earlierToday(3600_000);
  const end = new Date(start.getTime() + 6000);
  const segments = [
    { startSecs: 0, endSecs: 2, text: "Let us go through the budget for the quarter.", speakerLabel: "You", speakerId: null },
    { startSecs: 2, endSecs: 4.5, text: "The hiring plan needs two more engineers.", speakerLabel: "Remote", speakerId: null },
    { startSecs: 4.5, endSecs: 6, text: "Then we approve the budget today.", speakerLabel: "You", speakerId: null },
  ];
  const content = segments.map((s) => s.text).join(" ");
  sql(
    dataDir,
    `INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status, processing_time_secs, notes, description, quality_tier, detected_language)
       VALUES ('aaaaaaaa-1111-4111-8111-000000000001', 'Quarterly budget review', ${q(start.toISOString())}, ${q(end.toISOString())}, 6, ${q(wav)}, 'completed', 12.5, '', '', 'high', 'en');
     INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source)
       VALUES ('aaaaaaaa-1111-4111-8111-000000000002', 1, 'en', ${q(content)}, ${q(JSON.stringify(segments))}, 'whisper-local:small');
     INSERT INTO recaps (uuid, meeting_id, language, summary, key_points_json, action_items_json, decisions_json, source, persona, persona_insights, open_questions_json)
       VALUES ('aaaaaaaa-1111-4111-8111-000000000003', 1, 'en', 'The team reviewed the quarterly budget and the hiring plan, and approved the budget.',
               ${q(JSON.stringify(["Budget reviewed", "Hiring plan needs two engineers"]))}, '[]', ${q(JSON.stringify(["Approve the quarterly budget"]))},
               'rule-based', 'General', NULL, '[]');
     INSERT INTO action_items (uuid, meeting_id, text, owner, due_date, status)
       VALUES ('aaaaaaaa-1111-4111-8111-000000000004', 1, 'Send the budget sheet', 'Lia', NULL, 'open'),
              ('aaaaaaaa-1111-4111-8111-000000000005', 1, 'Post the hiring plan', NULL, NULL, 'open');`,
  );
  return { id: 1, title: "Quarterly budget review", day: start };
}

const services = await t.services(servicesExe, [account]);
const app = await t.app(exe, { env: services.appEnv });
await t.run(async () => {
  const page = await t.open(app, { account, viewport: { width: 1440, height: 900 } });

  if ((await served(page, "import_audio")) && (await served(page, "process_meeting"))) {
    checks.note("import_audio and process_meeting are served: the meeting could be made through them");
  }
  const seeded = seedMeeting(app.dataDir);
  await page.reload();
  const card = page.locator(".sidebar [data-meeting-id]").first();
  await card.waitFor({ timeout: 15000 });
  checks.check((await card.textContent()).includes(seeded.title), "the sidebar lists the stored meeting under Today");
  await page.getByRole("button", { name: "Meetings", exact: true }).first().click();
  await page.locator(".page .row").first().waitFor();
  checks.check((await page.locator(".page .row .chip.status").first().textContent()) === "AI Summary", "the Meetings page row shows its AI Summary chip");
  await out.shot(page, "library-list");

  // Open the meeting.
  await card.click();
  await page.locator(".detail h1").waitFor();
  checks.check((await page.locator(".detail h1").textContent()) === seeded.title, "the detail opens with the meeting's title");
  checks.check(await page.getByRole("button", { name: "Copy notes" }).first().isVisible(), "a processed meeting offers Copy notes");
  checks.check(await page.getByText("Key Topics").isVisible(), "the rail shows the key topics");
  await out.shot(page, "library-detail");

  // Transcript and the player.
  await page.getByRole("tab", { name: "Transcript" }).click();
  await page.getByText("Local · Small (Multilingual)").waitFor({ timeout: 10000 });
  await page.locator(".player .time").filter({ hasText: "/ 0:06" }).waitFor({ timeout: 15000 });
  checks.check(true, "the player read the recording back (duration 0:06)");
  await page.getByRole("button", { name: "Play" }).click();
  await page.waitForFunction(() => !document.querySelector(".player .time")?.textContent?.startsWith("0:00"), null, { timeout: 10000 }).then(
    () => checks.check(true, "the audio plays"),
    async () => checks.check(!(await page.locator(".player .error").count()), "the audio plays (or the browser has no audio output)"),
  );
  await page.locator(".message[data-index]").nth(2).click();
  await page.waitForFunction(() => document.querySelector(".message.active")?.getAttribute("data-index") === "2", null, { timeout: 5000 });
  checks.check(true, "a click on a segment seeks there and marks it active");
  await out.shot(page, "library-transcript");

  // The player's media route under the bridge's one access check, as any client sees it.
  {
    const base = new URL(app.url);
    const token = base.searchParams.get("token");
    const wav = path.join(app.dataDir, "audio", "budget_review.wav");
    const bytes = readFileSync(wav);
    const outside = path.join(app.home, "outside.wav");
    writeFileSync(outside, bytes);
    const get = (query, headers = {}) =>
      new Promise((resolve, reject) => {
        const req = http.get({ host: base.hostname, port: base.port, path: `/media/audio?${query}`, headers }, (res) => {
          const parts = [];
          res.on("data", (d) => parts.push(d));
          res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
        });
        req.on("error", reject);
      });
    const file = (p) => `path=${encodeURIComponent(p)}`;
    const withToken = (q, t = token) => `${q}&token=${encodeURIComponent(t)}`;
    const cases = [
      { what: "a range with the token in the header", q: file(wav), h: { "X-Tallywick-Token": token, Range: "bytes=1000-1999" }, status: 206, body: bytes.subarray(1000, 2000) },
      { what: "a range to the end with the token in the address", q: withToken(file(wav)), h: { Range: "bytes=190000-" }, status: 206, body: bytes.subarray(190000) },
      { what: "the whole file", q: withToken(file(wav)), h: {}, status: 200, body: bytes },
      { what: "no token", q: file(wav), h: { Range: "bytes=0-99" }, status: 401 },
      { what: "a refused token", q: withToken(file(wav), "0".repeat(64)), h: {}, status: 401 },
      { what: "a foreign origin", q: withToken(file(wav)), h: { Origin: "http://example.com" }, status: 403 },
      { what: "a foreign host name", q: withToken(file(wav)), h: { Host: `attacker.example:${base.port}` }, status: 403 },
      { what: "a file outside the data folder", q: withToken(file(outside)), h: {}, status: 400, text: "only recordings in the audio folder can be read" },
      { what: "a NUL byte", q: withToken(`path=${encodeURIComponent(path.join(app.dataDir, "audio"))}%2F..%00`), h: {}, status: 400, text: "NUL byte" },
      { what: "no path at all", q: withToken("other=1"), h: {}, status: 400 },
    ];
    for (const c of cases) {
      const r = await get(c.q, c.h);
      const bodyOk = c.body ? Buffer.compare(r.body, c.body) === 0 : c.text ? r.body.toString().includes(c.text) : true;
      const leaked = c.status >= 400 && r.body.includes(bytes.subarray(44, 1044));
      checks.check(r.status === c.status && bodyOk && !leaked, `media route, ${c.what}: ${r.status} (${c.status} expected) ${c.body ? `${r.body.length} bytes` : r.body.toString().slice(0, 100)}`);
    }
  }

  // Rename.
  await page.locator(".detail h1").dblclick();
  const titleField = page.locator(".title-input");
  await titleField.fill("Budget review Q3");
  await titleField.press("Enter");
  await page.locator(".detail h1", { hasText: "Budget review Q3" }).waitFor();
  checks.check((await invoke(page, "get_meeting", { id: seeded.id })).title === "Budget review Q3", "the rename is stored");

  // Notes.
  await page.getByRole("tab", { name: "Notes" }).click();
  await page.getByPlaceholder("Write your notes about this meeting…").fill("Follow up with finance on Friday.");
  await page.getByText("Saved", { exact: true }).waitFor({ timeout: 10000 });
  checks.check((await invoke(page, "get_meeting", { id: seeded.id })).notes === "Follow up with finance on Friday.", "the notes are saved after the pause");

  // An action item's text.
  await page.getByRole("tab", { name: "Summary" }).click();
  await page.locator(".item-text", { hasText: "Send the budget sheet" }).click();
  const itemField = page.locator(".item .input");
  await itemField.fill("Send the final budget sheet");
  await itemField.press("Enter");
  await page.locator(".item-text", { hasText: "Send the final budget sheet" }).waitFor();
  const items = (await invoke(page, "get_meeting", { id: seeded.id })).actionItems.map((i) => i.text);
  checks.check(items.includes("Send the final budget sheet"), "the edited action item is stored");
  await page.getByRole("button", { name: "Mark complete" }).first().click();
  await page.getByText("1 of 2 done").waitFor();

  // Search.
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder("Search meetings, transcripts, notes, action items…").fill("engineers");
  await page.locator(".result", { hasText: "Budget review Q3" }).waitFor({ timeout: 10000 });
  checks.check(true, "search finds the meeting by its transcript");
  await page.locator(".result").first().click();
  await page.getByPlaceholder("Search meetings, transcripts, notes, action items…").waitFor({ state: "detached" });

  // Export through the save dialog.
  const exportPath = path.join(app.home, "export", "budget.md");
  mkdirSync(path.dirname(exportPath), { recursive: true });
  await answerDialogs(page, "save", exportPath);
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
  await page.waitForFunction(() => [...document.querySelectorAll(".menu-wrap, .menu")].length >= 0, null);
  await page.waitForTimeout(300);
  for (let i = 0; i < 50 && !existsSync(exportPath); i++) await page.waitForTimeout(100);
  checks.check(existsSync(exportPath) && readFileSync(exportPath, "utf8").includes("Budget review Q3"), "the export is written where the dialog said");

  // The day in the calendar, with a daily note.
  await page.getByRole("button", { name: "Home" }).first().click();
  await page.locator(".date-btn").first().click();
  await page.getByRole("dialog", { name: "Calendar" }).waitFor();
  const dayKey = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  const dayCell = page.locator(`[data-day="${dayKey(seeded.day)}"]`);
  await page.waitForFunction((k) => document.querySelector(`[data-day="${k}"]`)?.classList.contains("has"), dayKey(seeded.day), { timeout: 10000 });
  checks.check(true, "the calendar marks the meeting's day");
  await out.shot(page, "library-calendar");
  await dayCell.click();
  await page.locator(".tl-item", { hasText: "Budget review Q3" }).waitFor({ timeout: 10000 });
  checks.check(true, "the day view's timeline holds the meeting");
  await page.getByRole("button", { name: "Edit" }).click();
  await page.getByPlaceholder("Write your reflections, thoughts, or notes for the day…").fill("Budget approved; hiring next.");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await page.getByText("Note saved").waitFor({ timeout: 10000 });
  const dash = await invoke(page, "get_daily_dashboard", { date: dayKey(seeded.day) });
  checks.check(dash.dailyNote === "Budget approved; hiring next.", "the daily note is stored");
  await out.shot(page, "library-day");
});
