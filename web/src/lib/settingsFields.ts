// The checks the settings view makes on its fields before a save: a field that holds no
// usable value (a number out of range, a proxy address the HTTP clients cannot read) gets a
// plain message beside it and the save waits for a fix.
import settingsRules from "../../../config/settings_rules.json";
import type { AppSettings } from "./types";

export type FieldProblems = Partial<Record<keyof AppSettings, string>>;

/** The audio retention's default and range in days, the same file the back end builds from. */
export const AUDIO_RETENTION_DAYS: { default: number; min: number; max: number } = settingsRules.audioRetentionDays;

/** The parallel transcription processes' default and range, from the same file. */
export const PARALLEL_CHUNKS: { default: number; min: number; max: number } = settingsRules.parallelChunks;

export const RETENTION_PROBLEM = `Enter a whole number of days from ${AUDIO_RETENTION_DAYS.min} to ${AUDIO_RETENTION_DAYS.max}.`;

function wholeNumberIn(value: unknown, min: number, max: number): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

export const PROXY_PROBLEM =
  "This is not a proxy address the program can use. Enter one such as http://proxy.example.com:3128 (http, https, socks4a, socks5 or socks5h), or leave the field empty to use the system proxy.";

const PROXY_SCHEMES = ["http", "https", "socks4a", "socks5", "socks5h"];

/**
 * Whether the HTTP clients can read a manual proxy address: the scheme (http when none is
 * given), no blank or control character, a host of letters, digits, ".", "-", "_" (or a
 * bracketed IPv6 address) and a port up to 65535, after any "user:password@".
 */
export function proxyAddressUsable(text: string): boolean {
  const url = text.includes("://") ? text : `http://${text}`;
  const sep = url.indexOf("://");
  if (!PROXY_SCHEMES.includes(url.slice(0, sep).toLowerCase())) return false;
  if ([...url].some((c) => c.charCodeAt(0) <= 0x20)) return false;
  let rest = url.slice(sep + 3);
  const at = url.lastIndexOf("@");
  if (at >= sep + 3) rest = url.slice(at + 1);
  const end = rest.search(/[/?#]/);
  let host = end >= 0 ? rest.slice(0, end) : rest;
  let port = "";
  if (host.startsWith("[")) {
    const close = host.indexOf("]");
    if (close < 0) return false;
    const after = host.slice(close + 1);
    host = host.slice(1, close);
    if (host === "" || !/^[0-9a-fA-F:.]+$/.test(host)) return false;
    if (after !== "") {
      if (!after.startsWith(":")) return false;
      port = after.slice(1);
    }
  } else {
    const colon = host.lastIndexOf(":");
    if (colon >= 0) {
      port = host.slice(colon + 1);
      host = host.slice(0, colon);
    }
    if (host === "") return false;
    if (![...host].every((c) => /[A-Za-z0-9._-]/.test(c) || c.charCodeAt(0) >= 0x80)) return false;
  }
  return port === "" || (/^[0-9]{1,5}$/.test(port) && Number(port) <= 65535);
}

/** The fields that cannot be saved as they stand, each with what to type instead. */
export function settingsFieldProblems(s: Pick<AppSettings, "audioRetentionDays" | "httpProxy">): FieldProblems {
  const problems: FieldProblems = {};
  if (!wholeNumberIn(s.audioRetentionDays, AUDIO_RETENTION_DAYS.min, AUDIO_RETENTION_DAYS.max))
    problems.audioRetentionDays = RETENTION_PROBLEM;
  if (s.httpProxy && !proxyAddressUsable(s.httpProxy)) problems.httpProxy = PROXY_PROBLEM;
  return problems;
}

function blankAsNone(v: unknown): unknown {
  return v === "" || v === undefined ? null : v;
}

/**
 * Whether the working copy holds edits the stored settings lack. An emptied text field and
 * an absent value are the same setting (a save stores either as none).
 */
export function settingsDiffer(draft: AppSettings, stored: AppSettings): boolean {
  const keys = new Set([...Object.keys(draft), ...Object.keys(stored)]) as Set<keyof AppSettings>;
  for (const k of keys) {
    if (JSON.stringify(blankAsNone(draft[k])) !== JSON.stringify(blankAsNone(stored[k]))) return true;
  }
  return false;
}
