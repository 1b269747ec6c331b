// The checks the settings view makes on its number fields before a save: a field that
// holds no usable number gets a plain message beside it and the save waits for a fix.
import settingsRules from "../../../config/settings_rules.json";
import type { AppSettings } from "./types";

export type FieldProblems = Partial<Record<keyof AppSettings, string>>;

/** The audio retention's default and range in days, the same file the back end builds from. */
export const AUDIO_RETENTION_DAYS: { default: number; min: number; max: number } = settingsRules.audioRetentionDays;

export const RETENTION_PROBLEM = `Enter a whole number of days from ${AUDIO_RETENTION_DAYS.min} to ${AUDIO_RETENTION_DAYS.max}.`;

function wholeNumberIn(value: unknown, min: number, max: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

/** The number fields that cannot be saved as they stand, each with what to type instead. */
export function settingsFieldProblems(s: Pick<AppSettings, "audioRetentionDays">): FieldProblems {
  const problems: FieldProblems = {};
  if (!wholeNumberIn(s.audioRetentionDays, AUDIO_RETENTION_DAYS.min, AUDIO_RETENTION_DAYS.max))
    problems.audioRetentionDays = RETENTION_PROBLEM;
  return problems;
}
