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
