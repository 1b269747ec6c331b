// The checks the settings view makes on its number fields before a save: a field that
// holds no usable number gets a plain message beside it and the save waits for a fix.
import type { AppSettings } from "./types";

export type FieldProblems = Partial<Record<keyof AppSettings, string>>;

export const RETENTION_PROBLEM = "Enter a whole number of days from 1 to 365.";

function wholeNumberIn(value: unknown, min: number, max: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

/** The number fields that cannot be saved as they stand, each with what to type instead. */
export function settingsFieldProblems(s: Pick<AppSettings, "audioRetentionDays">): FieldProblems {
  const problems: FieldProblems = {};
  if (!wholeNumberIn(s.audioRetentionDays, 1, 365)) problems.audioRetentionDays = RETENTION_PROBLEM;
  return problems;
}
