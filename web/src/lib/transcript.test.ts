import { describe, expect, it } from "vitest";
import { previewText } from "./format";
import { activeParagraphIndex, sentences, transcriptTurns } from "./transcript";
import type { TranscriptSegment } from "./types";

const seg = (startSecs: number, endSecs: number, text: string, speakerLabel = "speaker_0"): TranscriptSegment => ({
  startSecs,
  endSecs,
  text,
  speakerLabel,
  speakerId: null,
});

describe("lib: the transcript in paragraphs", () => {
  it.each([
    ["marks and closing quotes end sentences", "One. Two? “Three!” Four", ["One. ", "Two? ", "“Three!” ", "Four"]],
    ["a mark inside a number does not", "It rose 3.5 percent here. Done.", ["It rose 3.5 percent here. ", "Done."]],
    ["an ellipsis ends one", "Well… maybe", ["Well… ", "maybe"]],
  ])("%s", (_, text, expected) => {
    expect(sentences(text)).toEqual(expected);
    expect(sentences(text).join("")).toBe(text);
  });

  // An import's one source merges a whole dialogue into one long segment of one label: it
  // reads as paragraphs of 30 to 60 s at sentence ends, each with its own time.
  it("a two-minute segment of twenty sentences becomes timed paragraphs, every word kept", () => {
    const lines = Array.from({ length: 20 }, (_, i) => `Sentence number ${i + 1} is said here.`);
    const turns = transcriptTurns([seg(0, 120, lines.join(" "))]);
    expect(turns).toHaveLength(1);
    const ps = turns[0].paragraphs;
    expect(ps.length).toBeGreaterThanOrEqual(2);
    expect(ps.length).toBeLessThanOrEqual(4);
    expect(ps.map((p) => p.text).join(" ")).toBe(lines.join(" "));
    expect(ps[0].startSecs).toBe(0);
    ps.slice(1).forEach((p, i) => {
      const length = p.startSecs - ps[i].startSecs;
      expect(length).toBeGreaterThanOrEqual(30);
      expect(length).toBeLessThan(60);
    });
    expect(ps.map((p) => p.index)).toEqual(ps.map((_, i) => i));
  });

  it.each([
    [
      "a pause of 2 s between segments begins a paragraph",
      [seg(0, 4, "One."), seg(6, 9, "Two.")],
      [["speaker_0", ["One.", "Two."].map((t) => [t])]],
    ],
    ["segments closer than that run on in one", [seg(0, 4, "One."), seg(4.5, 9, "Two.")], [["speaker_0", [["One. Two."]]]]],
    [
      "another speaker begins a turn",
      [seg(0, 4, "Hello.", "You"), seg(4, 8, "Hi there.", "Remote"), seg(8, 9, "Bye.", "You")],
      [
        ["You", [["Hello."]]],
        ["Remote", [["Hi there."]]],
        ["You", [["Bye."]]],
      ],
    ],
    ["an empty segment shows nothing", [seg(0, 2, "  "), seg(2, 4, "Text.")], [["speaker_0", [["Text."]]]]],
  ])("%s", (_, segments, expected) => {
    const turns = transcriptTurns(segments);
    expect(turns.map((t) => [t.speakerLabel, t.paragraphs.map((p) => [p.text])])).toEqual(
      expected.map(([label, ps]) => [label, (ps as string[][]).map((p) => [p.join(" ")])]),
    );
  });

  it("the paragraph under the play position is the active one", () => {
    const turns = transcriptTurns([seg(0, 4, "One."), seg(10, 14, "Two.", "Remote"), seg(20, 24, "Three.")]);
    expect([0, 3, 10, 12.5, 30].map((t) => activeParagraphIndex(turns, t))).toEqual([-1, 0, 1, 1, 2]);
  });
});

describe("lib: summary previews", () => {
  it.each([
    ["a short summary is whole", "The team agreed.", "The team agreed."],
    [
      "one cut at the lists' length ends at its last whole word",
      `${"The team reviewed the quarterly budget and the hiring plan, ".repeat(2)}and appro`.slice(0, 120),
      "The team reviewed the quarterly budget and the hiring plan, The team reviewed the quarterly budget and the hiring plan…",
    ],
  ])("%s", (_, preview, shown) => {
    expect(previewText(preview)).toBe(shown);
  });
});
