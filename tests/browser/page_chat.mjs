// Ask AI in a real browser: a stored meeting with a transcript opened from the sidebar, its
// Ask AI tab asked a question with the keyboard (Shift+Enter a new line, Enter sends), the
// rule-based mode's quoted answer shown as text (the markup a speaker's words hold never
// runs), a refused question's sentence, the conversation kept across a reload, and Clear.
// Usage: node page_chat.mjs <tallywick> <output folder>
import { mkdirSync } from "node:fs";
import path from "node:path";
import { browserTest, earlierToday, invoke, sql } from "./harness.mjs";

const t = browserTest("page_chat.mjs", ["tallywick", "output folder"]);
const [exe] = t.args;
const { checks, out } = t;

const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
// Words a recogniser wrote that look like markup: the page must show them, never run them.
const MARKUP = `<img src=x onerror="window.__chatRan=1"><b>bold</b>`;

function seedMeeting(dataDir) {
  mkdirSync(path.join(dataDir, "audio"), { recursive: true });
  const start = earlierToday(3600_000);
  const segments = [
    { startSecs: 0, endSecs: 4, text: "Welcome everyone, let us start with the roadmap.", speakerLabel: "You", speakerId: null },
    { startSecs: 4, endSecs: 9, text: `The budget report ships on Friday ${MARKUP}.`, speakerLabel: "Remote", speakerId: null },
    { startSecs: 9, endSecs: 14, text: "Marketing needs the slides before the launch.", speakerLabel: "You", speakerId: null },
    { startSecs: 74, endSecs: 80, text: "Ana checked the budget numbers twice.", speakerLabel: "Remote", speakerId: null },
  ];
  sql(
    dataDir,
    `INSERT INTO meetings (uuid, title, started_at, ended_at, duration_sec, audio_path, status, notes, description)
       VALUES ('bbbbbbbb-1111-4111-8111-000000000001', 'Launch planning', ${q(start.toISOString())}, ${q(new Date(start.getTime() + 80_000).toISOString())}, 80, NULL, 'completed', '', '');
     INSERT INTO transcripts (uuid, meeting_id, language, content, segments_json, source)
       VALUES ('bbbbbbbb-1111-4111-8111-000000000002', 1, 'en', ${q(segments.map((s) => s.text).join(" "))}, ${q(JSON.stringify(segments))}, 'whisper-local:small');`,
  );
  return 1;
}

const app = await t.app(exe);
await t.run(async () => {
  const page = await t.open(app, { viewport: { width: 1280, height: 860 } });
  const id = seedMeeting(app.dataDir);
  await page.reload();
  await page.locator(".sidebar [data-meeting-id]").first().click();
  await page.locator(".detail h1").waitFor();
  await page.getByRole("tab", { name: "Ask AI" }).click();
  await page.getByText("Ask anything about this meeting").waitFor({ timeout: 15000 });
  checks.check(true, "the Ask AI tab opens on its introduction: the back end answers the empty conversation");
  checks.check((await page.locator('.chat [role="alert"]').count()) === 0, "no failure is shown on opening the tab");

  // The keyboard: Shift+Enter starts a new line, Enter sends.
  const composer = page.getByPlaceholder("Ask about this meeting…");
  await composer.click();
  await page.keyboard.type("When does the budget report ship?");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("And who checked it?");
  checks.check((await composer.inputValue()) === "When does the budget report ship?\nAnd who checked it?", "Shift+Enter starts a new line in the question");
  checks.check((await page.locator(".bubble.user").count()) === 0, "Shift+Enter sends nothing");
  await page.keyboard.press("Enter");
  const answer = page.locator(".bubble.assistant:not(.pending)").first();
  await answer.waitFor({ timeout: 30000 });
  checks.check((await composer.inputValue()) === "", "Enter sent the question and emptied the composer");
  const said = await answer.textContent();
  checks.check(said.startsWith("Summary Mode is Rule-Based: no language model answers here"), `the answer says why it quotes (${said.slice(0, 80)}…)`);
  checks.check(said.includes("[00:04] Remote: “The budget report ships on Friday"), "the answer quotes the matching line with its time and speaker");
  checks.check(said.includes("[01:14] Remote: “Ana checked the budget numbers twice.”"), "the answer quotes the second matching line");
  checks.check(said.includes(MARKUP), "the speaker's markup is shown as the text it is");
  checks.check((await answer.locator("img, b").count()) === 0, "no element is made from the answer's text");
  checks.check((await page.evaluate(() => window.__chatRan)) === undefined, "no script of the answer ran");
  checks.check((await page.locator(".bubble.user").first().textContent()) === "When does the budget report ship?\nAnd who checked it?", "the question shows as it was asked");
  await out.shot(page, "01-answer");

  // A refused question: the back end's sentence in the alert line, nothing added.
  await composer.fill("x".repeat(2001));
  await composer.press("Enter");
  const alert = page.locator('.chat [role="alert"]');
  await alert.waitFor({ timeout: 15000 });
  checks.check((await alert.textContent()) === "The question is too long: at most 2,000 characters can be asked at once.", `a question too long is refused with the limit (${await alert.textContent()})`);
  checks.check((await page.locator(".bubble.user").count()) === 1, "the refused question adds no turn");
  await out.shot(page, "02-refused");

  // The conversation is the back end's: a reload shows it again.
  await page.reload();
  await page.locator(".sidebar [data-meeting-id]").first().click();
  await page.getByRole("tab", { name: "Ask AI" }).click();
  await page.locator(".bubble.assistant").first().waitFor({ timeout: 15000 });
  checks.check((await page.locator(".bubble.assistant").first().textContent()) === said, "after a reload the stored turn is shown again");

  await page.getByRole("button", { name: "Clear", exact: true }).click();
  await page.getByText("Ask anything about this meeting").waitFor({ timeout: 15000 });
  const left = await invoke(page, "get_meeting_chat", { meetingId: id });
  checks.check(Array.isArray(left) && left.length === 0, "Clear empties the stored conversation");
  await out.shot(page, "03-cleared");
});
