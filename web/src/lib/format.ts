// Number and progress helpers shared by the views.

/**
 * The filled share of a step bar in percent (0 to 100). A report without a usable step
 * count (0 of 0, or values that are not numbers) draws an empty bar instead of NaN.
 */
export function stepPercent(stepNumber: number, totalSteps: number): number {
  if (!Number.isFinite(stepNumber) || !Number.isFinite(totalSteps) || totalSteps <= 0) return 0;
  return Math.min(100, Math.max(0, (stepNumber / totalSteps) * 100));
}

/** "1 meeting", "2 meetings". */
export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/** How many characters of a recap's summary the meeting lists carry. */
export const PREVIEW_CHARS = 120;

/**
 * A summary preview as it is read: one cut at the lists' length ends at its last whole word
 * with "…", never in the middle of a word; a shorter one is whole.
 */
export function previewText(preview: string): string {
  const text = preview.trim();
  if ([...preview].length < PREVIEW_CHARS) return text;
  // A cut that fell on a space ended a word; otherwise the last word is a part of one.
  const space = /\s$/.test(preview) ? -1 : text.search(/\s\S*$/);
  return `${(space > 0 ? text.slice(0, space) : text).replace(/[\s,;:.–—-]+$/, "")}…`;
}
