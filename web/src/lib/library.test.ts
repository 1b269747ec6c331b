import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { actionBucket, filterActionItems, groupActionItems } from "./actionItems";
import {
  bucketOf,
  calendarButtonText,
  calendarWeeks,
  dayLabel,
  formatDayDuration,
  formatRecorded,
  formatRowDuration,
  formatTime,
  groupByBucket,
  groupByDayLabel,
  greetingOf,
  metaDay,
  monthBounds,
  sameDayLastMonth,
  timeOfDay,
} from "./dates";
import { donePercent, hoursInMeetings, weekBars } from "./insights";
import {
  describeMeetingError,
  exportFileName,
  missingPartNotice,
  diarizationNotice,
  nextStep,
  plainRunNotice,
  rulesFallbackNotice,
  notesMarkdown,
  personaInsightEntries,
  speakerColorMap,
} from "./meetingDetail";
import { filterMeetings, statusChip, thumbnailGradient, thumbnailLetter } from "./meetingRows";
import { externalSeekTarget } from "./player";
import { proxyAddressUsable, settingsDiffer } from "./settingsFields";
import { speechModelInUse } from "./speechModels";
import { INSIGHTS_STOP_WORDS, OVERVIEW_STOP_WORDS, RAIL_STOP_WORDS, topWords } from "./topics";
import {
  activeSegmentIndex,
  formatPlayerTime,
  formatStamp,
  pickerEnter,
  pickerState,
  sourceTag,
  talkTimes,
  transcriptCopyText,
} from "./transcript";
import { startTwinkle } from "./twinkle";
import type { MeetingDetail, Speaker } from "./types";

// Monday 10 March 2025, 10:30 in Berlin.
const NOW = new Date("2025-03-10T09:30:00Z");
const at = (iso: string) => new Date(iso);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("lib: dates in the local time zone", () => {
  it("runs in the named zone", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
  });

  it.each([
    ["2025-03-12T12:00:00Z", "today", "Today"], // a start in the future
    ["2025-03-09T23:30:00Z", "today", "Today"], // 00:30 local: today, although the UTC date is the 9th
    ["2025-03-09T22:30:00Z", "yesterday", "Yesterday"], // 23:30 local on the 9th
    ["2025-03-08T10:00:00Z", "day-2", "Saturday"],
    ["2025-03-04T10:00:00Z", "day-6", "Tuesday"],
    ["2025-03-03T10:00:00Z", "prev-week", "Previous Week"],
    ["2025-02-25T10:00:00Z", "prev-week", "Previous Week"], // 13 days ago, previous month
    ["2025-03-01T10:00:00Z", "prev-week", "Previous Week"],
  ])("a start at %s is in %s", (start, key, label) => {
    expect(bucketOf(at(start), NOW)).toMatchObject({ key, label });
  });

  it("puts 20 days ago in This Month when the month is the same, else in Older", () => {
    const late = new Date("2025-03-28T10:00:00Z");
    expect(bucketOf(at("2025-03-08T10:00:00Z"), late).key).toBe("month");
    expect(bucketOf(at("2025-02-18T10:00:00Z"), NOW).key).toBe("older");
    // a DST change lies between: still whole days
    expect(bucketOf(at("2025-03-29T12:00:00Z"), new Date("2025-03-31T08:00:00Z")).key).toBe("day-2");
  });

  it("orders buckets and keeps two meetings of one weekday in one bucket", () => {
    const rows = [
      { id: 1, startedAt: "2025-03-10T08:00:00Z" },
      { id: 2, startedAt: "2025-03-07T15:00:00Z" },
      { id: 3, startedAt: "2025-03-07T09:00:00Z" },
      { id: 4, startedAt: "2025-01-07T09:00:00Z" },
      { id: 5, startedAt: "2025-03-09T09:00:00Z" },
    ];
    expect(groupByBucket(rows, NOW).map((g) => [g.key, g.meetings.map((m) => m.id)])).toEqual([
      ["today", [1]],
      ["yesterday", [5]],
      ["day-3", [2, 3]],
      ["older", [4]],
    ]);
  });

  it("groups the Meetings page by consecutive day labels", () => {
    const rows = [
      { startedAt: "2025-03-10T08:00:00Z" },
      { startedAt: "2025-03-09T08:00:00Z" },
      { startedAt: "2025-03-06T08:00:00Z" },
      { startedAt: "2025-02-01T08:00:00Z" },
      { startedAt: "2025-02-01T07:00:00Z" },
    ];
    expect(groupByDayLabel(rows, NOW).map((g) => [g.label, g.meetings.length])).toEqual([
      ["Today", 1],
      ["Yesterday", 1],
      ["Thursday", 1],
      ["February 1", 2],
    ]);
    expect(dayLabel(at("2025-03-11T08:00:00Z"), NOW)).toBe("March 11");
  });

  it.each([
    [null, "Unknown"], // a length not stored is not "0s"
    [0, "Unknown"],
    [0.4, "0s"],
    [42.4, "42s"],
    [59.6, "60s"],
    [60, "1 min"],
    [89.7, "1 min"], // as its export's "1 minutes": the nearest minute, a half to the even one
    [90, "2 min"],
    [3569, "59 min"],
    [3599, "1h 0m"],
    [3600, "1h 0m"],
    [5400, "1h 30m"],
  ])("a row duration of %s s reads %s", (secs, text) => {
    expect(formatRowDuration(secs)).toBe(text);
  });

  it.each([
    [1800, "30m"],
    [5400, "1h 30m"],
    [3570, "1h"], // to the nearest minute, as the rows and the export count them
    [7170, "2h"],
    [3629, "1h"],
    [116, "2m"], // the 1:56 meeting whose row reads "2 min" and whose export "2 minutes"
    [90, "2m"], // a half minute to the even one, as the export
    [150, "2m"],
    [null, "0m"],
  ])("a recorded total of %s s reads %s", (secs, text) => {
    expect(formatRecorded(secs)).toBe(text);
  });

  it.each([
    [0, "Unknown"],
    [29, "0 min"],
    [59, "1 min"],
    [3569, "59 min"],
    [3599, "1h 0m"],
    [3600, "1h 0m"],
    [7260, "2h 1m"],
  ])("the day view reads %i s as %s", (secs, text) => {
    expect(formatDayDuration(secs)).toBe(text);
  });

  it("shows times with two-digit hours and minutes, and header days by their distance", () => {
    expect(formatTime(at("2025-03-10T08:05:00Z"))).toMatch(/09.05/);
    expect(metaDay(at("2025-03-10T05:00:00Z"), NOW)).toBe("Today");
    expect(metaDay(at("2025-03-09T05:00:00Z"), NOW)).toBe("Yesterday");
    expect(metaDay(at("2025-03-01T05:00:00Z"), NOW)).toMatch(/Mar.*1|1.*Mar/);
    expect(calendarButtonText(at("2025-03-10T05:00:00Z"), NOW)).toMatch(/^Today, /);
    expect(calendarButtonText(at("2025-03-09T05:00:00Z"), NOW)).toMatch(/^Yesterday, /);
    expect(calendarButtonText(at("2025-03-07T05:00:00Z"), NOW)).toMatch(/^Fri, /);
  });

  it.each([
    [5, "dawn", "Good morning"],
    [7, "morning", "Good morning"],
    [12, "afternoon", "Good afternoon"],
    [17, "dusk", "Good evening"],
    [20, "night", "Working late"],
    [4, "night", "Working late"],
  ])("hour %i is %s: %s", (hour, time, greeting) => {
    expect(timeOfDay(hour)).toBe(time);
    expect(greetingOf(timeOfDay(hour))).toBe(greeting);
  });

  it("lays out months Sunday first and sends their first and last days", () => {
    // June 2025 starts on a Sunday: no leading cells.
    expect(calendarWeeks(2025, 5)[0][0]).toBe(1);
    // February 2015: non-leap, starts on a Sunday: exactly four weeks.
    expect(calendarWeeks(2015, 1)).toHaveLength(4);
    const march = calendarWeeks(2025, 2);
    expect(march[0].slice(0, 6)).toEqual([null, null, null, null, null, null]);
    expect(march.at(-1)).toEqual([30, 31, null, null, null, null, null]);
    expect(monthBounds(2024, 1)).toEqual({ from: "2024-02-01", to: "2024-02-29" });
  });

  it("takes last month's same day, overflowing a shorter month", () => {
    const d = sameDayLastMonth(new Date(2025, 2, 31, 10));
    expect([d.getMonth(), d.getDate()]).toEqual([2, 3]);
  });
});

describe("lib: meeting rows", () => {
  it("colours thumbnails from the title and labels statuses", () => {
    expect(thumbnailGradient("")).toBe("linear-gradient(140deg, hsl(0 45% 58%), hsl(40 50% 48%))");
    expect(thumbnailGradient("A")).toBe("linear-gradient(140deg, hsl(65 45% 58%), hsl(105 50% 48%))");
    expect([thumbnailLetter("  zed"), thumbnailLetter("   ")]).toEqual(["Z", "?"]);
    expect(statusChip({ status: "transcription-failed", hasRecap: true, hasTranscript: true })).toBe("Failed");
    expect(statusChip({ status: "completed", hasRecap: true, hasTranscript: true })).toBe("AI Summary");
    expect(statusChip({ status: "transcribed", hasRecap: false, hasTranscript: true })).toBe("Transcribed");
    expect(statusChip({ status: "captured", hasRecap: false, hasTranscript: false })).toBe("Recorded");
  });

  it("filters titles only, ignoring case, after the tab", () => {
    const rows = [
      { title: "Budget Review", isFavorite: true, hasRecap: false },
      { title: "standup", isFavorite: false, hasRecap: true },
    ];
    expect(filterMeetings(rows, "all", "BUDGET").map((r) => r.title)).toEqual(["Budget Review"]);
    expect(filterMeetings(rows, "ai", "")).toEqual([rows[1]]);
    expect(filterMeetings(rows, "favorites", "stand")).toEqual([]);
    expect(filterMeetings(rows, "all", " standup")).toEqual([]); // not trimmed
  });
});

describe("lib: topics", () => {
  it("counts words of four letters and more outside the stop list, by count then first appearance", () => {
    const got = topWords(["Roadmap budget roadmap; the hiring", "budget Hiring, roadmap plan x1 abc"], RAIL_STOP_WORDS, 1, 6);
    expect(got).toEqual([
      { word: "roadmap", count: 3 },
      { word: "budget", count: 2 },
      { word: "hiring", count: 2 },
      { word: "plan", count: 1 },
    ]);
  });

  it("drops words seen once where at least two are required", () => {
    const titles = ["Quarterly planning", "Planning session", "Untitled meeting", "Untitled meeting"];
    expect(topWords(titles, OVERVIEW_STOP_WORDS, 2, 8)).toEqual([{ word: "planning", count: 2 }]);
    expect(topWords(["okay yeah okay yeah budget budget"], INSIGHTS_STOP_WORDS, 2, 12)).toEqual([{ word: "budget", count: 2 }]);
  });
});

describe("lib: meeting detail", () => {
  const meeting = (extra: Partial<MeetingDetail> = {}): MeetingDetail =>
    ({
      id: 1,
      uuid: "u",
      title: "Weekly sync",
      startedAt: "2025-03-10T08:00:00Z",
      actionItems: [],
      transcript: null,
      recap: null,
      ...extra,
    }) as MeetingDetail;

  it.each([
    ["Processing interrupted by app restart", "Processing was interrupted"],
    ["Please sign in to use Cloud AI", "Cloud AI features require a signed-in account."],
    ["Quality gate: punctuation-only segments", "only punctuation"],
    ["phrase loop detected", "stuck repeating"],
    ["Devanagari output", "different language"],
    ["[BLANK_AUDIO] everywhere", "music, applause, or silence"],
    ["Transcript too short", "too short to be useful"],
    ["quality score 0.2", "too low to generate"],
    ["Transcription timeout after 60s", "network problem"], // the network rule comes first
    ["whisper exited with 3", "transcription engine failed"],
    // A missing recogniser is named with the way to install it, not blamed on the audio
    [
      "Processing failed: Pipeline step failed: transcription — whisper-cli not found. Reinstall Tallywick or copy the binary to the app data bin/ directory.",
      "The speech recogniser (whisper-cli) is not installed, so the recording could not be transcribed. Your audio is safe — run scripts/setup",
    ],
    // A missing model is named with the way to get one, not blamed on the audio
    [
      "Processing failed: Step 'transcription' failed: No Whisper model found. Download a model in Settings, or use AI Summary. Expected: /d/models/ggml-small-q5_1.bin",
      "No speech model is installed yet, so the recording could not be transcribed. Your audio is safe — download a model in Settings > Transcription, then Retry.",
    ],
    // A refusal for lack of a multilingual model reads as its own reason, not as corrupt audio
    [
      'Processing failed: Pipeline step failed: transcription — The installed speech model (Small (English)) understands English only, so it cannot transcribe "es". Download the multilingual model Small in Settings > Transcription (or place ggml-small-q5_1.bin in /d/models), then re-transcribe',
      'The installed speech model (Small (English)) understands English only, so it cannot transcribe "es". Download the multilingual model Small in Settings > Transcription (or place ggml-small-q5_1.bin in /d/models), then re-transcribe.',
    ],
    // A cloud service's refusal is told in its own words, once, never blamed on the audio
    [
      "AI transcription failed: Pipeline step failed: transcription — Cloud Whisper API failed: Transcription failed: OpenAI API returned 401 Unauthorized: Invalid API Key",
      "The AI service answered 401 Unauthorized: Invalid API Key.",
    ],
    [
      "AI summary failed: Pipeline step failed: llm_recap — AI summary failed: Chat completions API failed after 3 attempts: OpenAI API returned 503 Service Unavailable: The model is loading, try again shortly.",
      "The AI service answered 503 Service Unavailable: The model is loading, try again shortly.",
    ],
  ])("explains %s", (text, fragment) => {
    expect(describeMeetingError(text)).toContain(fragment);
  });

  it.each([
    [
      "Part of the recording is missing from the transcript: 5:00–9:00.",
      "Part of the recording is missing from the transcript: 5:00–9:00.",
    ],
    [
      "Low quality: 0.41. Part of the recording is missing from the transcript: 14:00–18:00, 1:01:30–1:06:00. More.",
      "Part of the recording is missing from the transcript: 14:00–18:00, 1:01:30–1:06:00.",
    ],
    ["Part of the recording is missing from the transcript: 5:00–9:00", "Part of the recording is missing from the transcript: 5:00–9:00."],
    ["Processing interrupted by app restart", null],
    [null, null],
  ])("the missing-part notice of %s", (text, notice) => {
    expect(missingPartNotice(text)).toBe(notice);
  });

  it.each([
    [
      'Low confidence transcript (quality score 0.40). Speaker diarization by OpenAI could not run (Transcription failed: OpenAI diarized API returned 401 Unauthorized: {"error":"bad key"}); the transcript keeps its earlier speaker labels. The cloud model could not write the recap (x); these notes were made by rules instead.',
      'Speaker diarization by OpenAI could not run (Transcription failed: OpenAI diarized API returned 401 Unauthorized: {"error":"bad key"}); the transcript keeps its earlier speaker labels.',
    ],
    [
      "Speaker diarization by OpenAI was not used: its transcript scored 0.31 on the quality check; the transcript keeps its earlier speaker labels.",
      "Speaker diarization by OpenAI was not used: its transcript scored 0.31 on the quality check; the transcript keeps its earlier speaker labels.",
    ],
    ["Low confidence transcript (quality score 0.40).", null],
    [null, null],
  ])("the cloud diarisation notice of %s", (text, notice) => {
    expect(diarizationNotice(text)).toBe(notice);
  });

  it("reads the notice of notes the rules made in place of the chosen model", () => {
    const sentence = "The cloud model could not write the recap (Proxy returned 503 (busy)); these notes were made by rules instead.";
    expect(rulesFallbackNotice(`Low confidence transcript (quality score 0.40). ${sentence}`)).toEqual({
      sentence,
      engine: "cloud",
      reason: "Proxy returned 503 (busy)",
    });
    expect([rulesFallbackNotice("Low confidence transcript."), rulesFallbackNotice(null)]).toEqual([null, null]);
  });

  it("a failed re-run's banner says its cause as the failure toast does, and what was kept", () => {
    const notice =
      "The re-run failed: Transcription failed: whisper-cli exited with exit code: 1: decoder exploded. The earlier transcript and recap are kept.";
    expect(plainRunNotice(notice)).toBe(
      "The re-run failed. The transcription engine failed to process the audio. Retry — if it persists, the audio file may be corrupted. The earlier transcript and recap are kept.",
    );
    // A cause without a plain sentence, and the other notices, stand as stored.
    expect(plainRunNotice("The re-run failed: odd. The earlier transcript is kept.")).toBe(
      "The re-run failed: odd. The earlier transcript is kept.",
    );
    expect(plainRunNotice("The recap could not be stored: locked.")).toBe("The recap could not be stored: locked.");
  });

  it("explains nothing for an empty or unknown error", () => {
    expect([describeMeetingError(null), describeMeetingError(""), describeMeetingError("odd")]).toEqual([null, null, null]);
  });

  it("picks the next step", () => {
    // A transcript the quality gate rejected is retried, never recapped.
    expect(nextStep(meeting({ status: "transcription-failed", transcript: {} as never }))).toBe("retry");
    expect(nextStep(meeting({ status: "transcription-failed" }))).toBe("retry");
    expect(nextStep(meeting())).toBe("process");
    expect(nextStep(meeting({ recap: {} as never }))).toBe("process");
    expect(nextStep(meeting({ transcript: {} as never }))).toBe("generate-summary");
    expect(nextStep(meeting({ transcript: {} as never, recap: {} as never }))).toBeNull();
    // The placeholder of a recording no speech model could transcribe is no transcript.
    expect(nextStep(meeting({ transcript: { source: "none", content: "[Transcription unavailable]" } as never }))).toBe("process");
  });

  it.each([
    ["Q3 / Roadmap: review!", "Q3  Roadmap review.md"],
    ["  a - b  ", "a  b.md"],
    ["###", "meeting.md"],
    ["Café", "Caf.md"],
  ])("names the export of %s %s", (title, name) => {
    expect(exportFileName(title)).toBe(name);
  });

  it("copies the notes as Markdown with the stored items when the recap lists none", () => {
    const md = notesMarkdown(
      meeting({
        recap: {
          summary: "We agreed.",
          keyPoints: ["One"],
          actionItems: [],
          decisions: ["Ship"],
          openQuestions: null,
          persona: "Sales",
          personaInsights: '["Budget approved"]',
        } as never,
        actionItems: [
          { id: 1, text: "Send deck", status: "done", owner: "Ann", dueDate: "2025-03-12" },
          { id: 2, text: "Call back", status: "open", owner: null, dueDate: null },
        ] as never,
      }),
    );
    const lines = md.split("\n");
    expect(lines[0]).toBe("# Weekly sync");
    expect(lines[1]).toMatch(/^\*.+\*$/);
    expect(lines.slice(2)).toEqual([
      "",
      "## Summary",
      "We agreed.",
      "",
      "## Key Points",
      "- One",
      "",
      "## Action Items",
      "- [x] Send deck @Ann (due 2025-03-12)",
      "- [ ] Call back",
      "",
      "## Decisions",
      "- Ship",
      "",
      "## Deal Signals",
      "- Budget approved",
    ]);
  });

  it("adds no insights for text that is not JSON or an empty array", () => {
    for (const personaInsights of ["not json", "[]", null]) {
      const md = notesMarkdown(
        meeting({ recap: { summary: "", keyPoints: [], actionItems: ["x"], decisions: [], personaInsights } as never }),
      );
      expect(md).not.toContain("Insights");
      expect(md).toContain("## Action Items\n- x");
    }
    expect(personaInsightEntries('["", 3, "one"]')).toEqual(["one"]);
  });

  it("colours speakers in order of first appearance, cycling", () => {
    const labels = ["A", "B", "A", "C", "D", "E", "F", "G", "H", "I"].map((speakerLabel) => ({ speakerLabel }));
    const map = speakerColorMap(labels);
    expect([map.get("A"), map.get("B"), map.get("I")]).toEqual(["#818cf8", "#22d3ee", "#818cf8"]);
  });
});

describe("lib: transcript and player", () => {
  it.each([
    [{ source: "whisper-api", isPolished: false }, "OpenAI Whisper", "ai"],
    [{ source: "whisper-local:small+polish", isPolished: false }, "Local · Small (Multilingual) · AI polished", "ai"],
    [{ source: "whisper-local:baseen", isPolished: false }, "Local · Base (English)", "local"],
    [{ source: "whisper-local:largev3", isPolished: false }, "Local · largev3", "local"],
    [{ source: "whisper-local:", isPolished: false }, "Local · unknown", "local"],
    [{ source: "none", isPolished: false }, "Unavailable", "warning"],
    [{ source: null, isPolished: false }, "Local Whisper", "local"],
    [{ source: "sidecar", isPolished: true }, "Local Whisper · AI polished", "ai"],
  ])("tags the source %o as %s", (t, text, style) => {
    expect(sourceTag(t)).toEqual({ text, style });
  });

  it("copies one line per segment with raw labels and mm:ss", () => {
    const text = transcriptCopyText([
      { startSecs: 5.9, endSecs: 7, text: "Hi", speakerLabel: "You" },
      { startSecs: 3725.4, endSecs: 3730, text: "Bye", speakerLabel: "speaker_1" },
    ]);
    expect(text).toBe("[00:05] You: Hi\n[62:05] speaker_1: Bye");
    expect([formatStamp(6000), formatPlayerTime(65), formatPlayerTime(NaN), formatPlayerTime(Infinity)]).toEqual([
      "100:00",
      "1:05",
      "0:00",
      "0:00",
    ]);
  });

  // The player's times carry hours once a recording is an hour long.
  it.each([
    [0, "0:00"],
    [59.9, "0:59"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [7200, "2:00:00"],
    [7325.5, "2:02:05"],
    [36000, "10:00:00"],
  ])("shows %s s in the player as %s", (secs, shown) => {
    expect(formatPlayerTime(secs)).toBe(shown);
  });

  it("finds the active segment: containing, else the last one started, none at 0", () => {
    const segs = [
      { startSecs: 10, endSecs: 12 },
      { startSecs: 13, endSecs: 15 },
      { startSecs: 14, endSecs: 20 },
    ];
    expect(activeSegmentIndex(segs, 0)).toBe(-1);
    expect(activeSegmentIndex(segs, 5)).toBe(-1);
    expect(activeSegmentIndex(segs, 12.5)).toBe(0);
    expect(activeSegmentIndex(segs, 14.5)).toBe(2); // searching from the end
    expect(activeSegmentIndex(segs, 30)).toBe(2);
  });

  it("seeks from outside only past half a second, to a new target, and never while dragging", () => {
    expect(externalSeekTarget(10, 9.7, null, false)).toBeNull();
    expect(externalSeekTarget(10, 4, null, false)).toBe(10);
    expect(externalSeekTarget(10, 4, 10, false)).toBeNull();
    expect(externalSeekTarget(10, 4, null, true)).toBeNull();
  });

  it("sums talk time per label, largest first", () => {
    const legend = talkTimes([
      { startSecs: 0, endSecs: 10, speakerLabel: "You" },
      { startSecs: 10, endSecs: 40, speakerLabel: "Remote" },
      { startSecs: 40, endSecs: 45, speakerLabel: "You" },
    ]);
    expect(legend).toEqual([
      { label: "Remote", secs: 30, percent: 67 },
      { label: "You", secs: 15, percent: 33 },
    ]);
    expect(talkTimes([{ startSecs: 1, endSecs: 1, speakerLabel: "A" }])[0].percent).toBe(0);
  });

  const speakers = [
    { id: 1, name: "Ann" },
    { id: 2, name: "Joanna" },
  ] as Speaker[];

  it.each([
    ["ann", ["Ann", "Joanna"], false, "none"],
    ["joanna", ["Joanna"], false, "select Joanna"],
    ["joa", ["Joanna"], true, "create joa"],
    ["  Zed ", [], true, "create Zed"],
    ["", ["Ann", "Joanna"], false, "none"],
  ])("the picker on %j offers %j (create: %s) and Enter does %s", (query, names, creatable, enter) => {
    const st = pickerState(speakers, query);
    expect(st.matches.map((s) => s.name)).toEqual(names);
    expect(st.creatable).toBe(creatable);
    const a = pickerEnter(speakers, query);
    expect(a.kind === "select" ? `select ${a.speaker.name}` : a.kind === "create" ? `create ${a.name}` : "none").toBe(enter);
  });
});

describe("lib: action items and insights", () => {
  it.each([
    [{ status: "open", dueDate: "2025-03-09" }, "Overdue"],
    [{ status: "open", dueDate: "2025-03-10" }, "Today"],
    [{ status: "open", dueDate: "2025-03-11" }, "Upcoming"],
    [{ status: "open", dueDate: "2025-03-10T23:30:00+01:00" }, "Today"],
    [{ status: "open", dueDate: "next friday" }, "Upcoming"],
    [{ status: "open", dueDate: null }, "No due date"],
    [{ status: "done", dueDate: "2020-01-01" }, "Completed"],
  ] as const)("%o is in %s", (item, bucket) => {
    expect(actionBucket(item, NOW)).toBe(bucket);
  });

  it("groups in the fixed order and filters by status", () => {
    const items = [
      { id: 1, status: "done", dueDate: null },
      { id: 2, status: "open", dueDate: null },
      { id: 3, status: "open", dueDate: "2025-03-01" },
    ] as const;
    expect(groupActionItems([...items], NOW).map((g) => g.bucket)).toEqual(["Overdue", "No due date", "Completed"]);
    expect(filterActionItems([...items], "open").map((i) => i.id)).toEqual([2, 3]);
    expect(filterActionItems([...items], "done").map((i) => i.id)).toEqual([1]);
  });

  it("computes the insights figures", () => {
    const secs = (n: number) => [{ durationSecs: n }];
    expect([
      hoursInMeetings(secs(5430)),
      hoursInMeetings(secs(5400)),
      hoursInMeetings(secs(5580)),
      hoursInMeetings([{ durationSecs: null }]),
    ]).toEqual([1.5, 1.5, 1.6, 0]);
    const items = [..."dddoooo"].map((c) => ({ status: c === "d" ? "done" : "open" }) as const);
    expect(donePercent(items)).toBe(43);
    expect(donePercent([])).toBe(0);
    const empty = weekBars([], NOW);
    expect(empty.map((b) => b.height)).toEqual([0, 0, 0, 0, 0, 0, 0]);
    const bars = weekBars(
      [{ startedAt: "2025-03-10T08:00:00Z" }, { startedAt: "2025-03-10T07:00:00Z" }, { startedAt: "2025-03-04T10:00:00Z" }],
      NOW,
    );
    expect(bars.map((b) => b.count)).toEqual([1, 0, 0, 0, 0, 0, 2]);
    expect(bars[0].height).toBe(0.5);
  });
});

describe("lib: settings fields", () => {
  it.each([
    ["proxy.corp:3128", true],
    ["http://proxy.corp:3128", true],
    ["socks5h://bob:p@ss@proxy.corp:1080/", true],
    ["http://[::1]:8080", true],
    ["http://bad host:8080", false],
    ["ftp://proxy.corp:21", false],
    ["proxy.corp:99999", false],
    ["http://:3128", false],
    ["http://pro%xy:3128", false],
  ])("the proxy address %s is usable: %s", (text, usable) => {
    expect(proxyAddressUsable(text)).toBe(usable);
  });

  it("an emptied text field is no change; any other edit is", () => {
    const stored = { httpProxy: null, audioRetentionDays: 30, whisperPrompt: "a, b" } as never;
    expect(settingsDiffer({ httpProxy: "", audioRetentionDays: 30, whisperPrompt: "a, b" } as never, stored)).toBe(false);
    expect(settingsDiffer({ httpProxy: "p:1", audioRetentionDays: 30, whisperPrompt: "a, b" } as never, stored)).toBe(true);
    expect(settingsDiffer({ httpProxy: null, audioRetentionDays: 31, whisperPrompt: "a, b" } as never, stored)).toBe(true);
  });
});

describe("lib: the speech model processing uses", () => {
  const cat = (...downloaded: string[]) =>
    ["smallEn", "small", "medium", "largeV3Turbo"].map((id) => ({ id, downloaded: downloaded.includes(id) }));
  // The page marks what processing takes, not the stored choice it never reads.
  it.each([
    ["english-only", cat(), "smallEn"],
    ["english-only", cat("smallEn", "small"), "smallEn"],
    ["english-only", cat("small"), "small"],
    ["english-only", cat("small", "medium"), "medium"],
    ["multilingual", cat("smallEn", "small"), "small"],
    ["multilingual", cat("smallEn"), "smallEn"],
    ["multilingual", cat("smallEn", "largeV3Turbo", "medium"), "largeV3Turbo"],
    ["multilingual", [], "small"],
  ])("%s with %j uses %s", (mode, catalogue, used) => {
    expect(speechModelInUse(mode, catalogue)).toBe(used);
  });
});

describe("lib: the banner's twinkle", () => {
  class FakeTarget {
    visibilityState: DocumentVisibilityState = "visible";
    matches = false;
    private listeners: (() => void)[] = [];
    addEventListener(_: string, f: () => void) {
      this.listeners.push(f);
    }
    removeEventListener(_: string, f: () => void) {
      this.listeners = this.listeners.filter((l) => l !== f);
    }
    fire() {
      for (const l of [...this.listeners]) l();
    }
    get listening() {
      return this.listeners.length;
    }
  }
  afterEach(() => vi.useRealTimers());

  it("changes a few stars per period only while shown, never with reduced motion, and stops for good", () => {
    vi.useFakeTimers();
    const doc = new FakeTarget();
    const motion = new FakeTarget();
    const shown: Set<number>[] = [];
    let r = 0;
    const stop = startTwinkle(28, (s) => shown.push(s), {
      periodMs: 1000,
      dimmedAtOnce: 4,
      doc: doc as unknown as Document,
      reducedMotion: motion as unknown as MediaQueryList,
      random: () => (r = (r + 0.37) % 1),
    });
    vi.advanceTimersByTime(3000);
    expect(shown.length).toBe(3);
    expect(shown.every((s) => s.size === 4 && [...s].every((i) => i >= 0 && i < 28))).toBe(true);

    doc.visibilityState = "hidden"; // the window is hidden or minimised
    doc.fire();
    const whileHidden = shown.length;
    vi.advanceTimersByTime(10000);
    expect(shown.length).toBe(whileHidden);
    expect(shown.at(-1)?.size).toBe(0); // every star back to its resting look
    doc.visibilityState = "visible";
    doc.fire();
    vi.advanceTimersByTime(1000);
    expect(shown.length).toBe(whileHidden + 1);

    motion.matches = true;
    motion.fire();
    const reduced = shown.length;
    vi.advanceTimersByTime(10000);
    expect(shown.length).toBe(reduced);

    motion.matches = false;
    motion.fire();
    stop(); // Home is left
    const left = shown.length;
    vi.advanceTimersByTime(10000);
    expect(shown.length).toBe(left);
    expect([doc.listening, motion.listening]).toEqual([0, 0]);
  });

  it("never starts with reduced motion asked for at the start", () => {
    vi.useFakeTimers();
    const shown: Set<number>[] = [];
    const stop = startTwinkle(28, (s) => shown.push(s), {
      doc: new FakeTarget() as unknown as Document,
      reducedMotion: Object.assign(new FakeTarget(), { matches: true }) as unknown as MediaQueryList,
    });
    vi.advanceTimersByTime(20000);
    expect(shown).toEqual([]);
    stop();
  });
});
