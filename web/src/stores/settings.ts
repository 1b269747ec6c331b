// The settings record as the back end stores it, its load and save, and the usage figures
// the Storage tab shows beside it.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import { AUDIO_RETENTION_DAYS, PARALLEL_CHUNKS } from "../lib/settingsFields";
import type { AppSettings, TelemetryStats } from "../lib/types";
import { showToast } from "./toasts";

/** The page's values until get_settings answers (no `whisperBackend`: the back end fills it). */
export const defaultSettings: AppSettings = {
  whisperModel: "small",
  targetLanguage: null,
  enableVad: true,
  vadThreshold: 0.5,
  audioRetentionDays: AUDIO_RETENTION_DAYS.default,
  summaryMode: "llm-cloud",
  exportFormat: "markdown",
  openaiApiKey: null,
  openaiEndpoint: null,
  azureWhisperDeployment: null,
  azureChatDeployment: null,
  cloudTranscriptionModel: null,
  cloudChatModel: null,
  autoDeleteAudio: false,
  autoDetectMeetings: false,
  autoDetectAction: "auto-start",
  enableDiarization: false,
  captureSource: "both",
  languageMode: "english-only",
  useCustomProvider: false,
  telemetryEnabled: false,
  deviceId: null,
  localLlmModel: "gemma3_1b",
  enableLocalDiarization: false,
  enableWhisperx: false,
  hfToken: null,
  whisperxModel: "small",
  httpProxy: null,
  expectedSpeakers: null,
  persona: "general",
  enableTranscriptPolish: false,
  enableLlmDiarizationRepair: false,
  launchAtLogin: false,
  whisperPrompt: null,
  parallelChunks: PARALLEL_CHUNKS.default,
};

export const settings = writable<AppSettings>({ ...defaultSettings });
export const settingsLoading = writable(false);
export const settingsError = writable<string | null>(null);
/**
 * True once get_settings has answered. Until then the page holds its own defaults, and
 * nothing may send them back: they would overwrite the stored settings, keys and device id.
 */
export const settingsLoaded = writable(false);

/** A failure's own text, or the fallback when it carries none. */
export function failureText(e: unknown, fallback: string): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return fallback;
}

export async function loadSettings(): Promise<void> {
  settingsLoading.set(true);
  settingsError.set(null);
  try {
    settings.set(await api.get_settings());
    settingsLoaded.set(true);
  } catch (e) {
    settingsError.set(failureText(e, "Failed to load settings"));
  } finally {
    settingsLoading.set(false);
  }
}

const TRIMMED_FIELDS = [
  "openaiApiKey",
  "openaiEndpoint",
  "azureWhisperDeployment",
  "azureChatDeployment",
  "cloudTranscriptionModel",
  "cloudChatModel",
] as const;

/** The record as a save sends it: the six provider texts trimmed, blank ones null. */
export function normalisedForSave(values: AppSettings): AppSettings {
  const copy: AppSettings = { ...values };
  for (const key of TRIMMED_FIELDS) {
    const v = copy[key];
    const trimmed = typeof v === "string" ? v.trim() : "";
    copy[key] = trimmed === "" ? null : trimmed;
  }
  return copy;
}

/** Reads the stored record again into the store; answers it, or null when the read failed. */
export async function reloadSettings(): Promise<AppSettings | null> {
  try {
    const stored = await api.get_settings();
    settings.set(stored);
    return stored;
  } catch {
    return null;
  }
}

/** Sends the whole record; answers whether it was stored. */
export async function saveSettings(values: AppSettings): Promise<boolean> {
  settingsError.set(null);
  if (!get(settingsLoaded)) {
    settingsError.set("Settings have not been loaded yet, so nothing was saved.");
    return false;
  }
  const copy = normalisedForSave(values);
  try {
    await api.update_settings(copy);
    settings.set(copy);
    showToast("Settings saved", "success");
    return true;
  } catch (e) {
    settingsError.set(failureText(e, "Failed to save settings"));
    return false;
  }
}

/** The usage figures; null until read, or when the read failed. */
export const telemetryStats = writable<TelemetryStats | null>(null);

/** The Storage tab opens: the figures are read again, none shown meanwhile. */
export async function loadTelemetryStats(): Promise<void> {
  telemetryStats.set(null);
  try {
    telemetryStats.set(await api.get_telemetry_stats());
  } catch {
    telemetryStats.set(null);
  }
}
