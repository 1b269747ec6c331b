// The page's command layer: one operation per back-end command, named as the command,
// sending one object of camelCase arguments and answering the command's JSON unchanged;
// and the shell operations it uses. The failure texts the page recognises come along.
import { errorText, TOKEN_STORAGE_KEY } from "./bridge";
import { PAGE_CONFIG } from "./config";
import { invoke, listen, type Unlisten } from "./transport";
import type {
  ActionItem,
  AppMode,
  AppSettings,
  AutoRecordingDiscarded,
  AutoRecordingPrompt,
  AutoRecordingStarted,
  AutoRecordingStopped,
  CaptureConfig,
  CaptureHealth,
  CaptureResult,
  CaptureStarted,
  ChatTurn,
  CloudAccount,
  DailyDashboard,
  MeetingDetail,
  MeetingSummary,
  ModelDownloadProgress,
  ModelInfo,
  ProcessingProgress,
  Speaker,
  SyncStatus,
  TelemetryStats,
  UpdateInfo,
  WhisperxDownloadProgress,
  WhisperxStatus,
} from "./types";

export * from "./failures";

// --- audio read-back --------------------------------------------------------------------

/** Standard Base64 text to bytes, one byte per decoded character. */
export function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const AUDIO_TYPES: Record<string, string> = {
  wav: "audio/wav",
  mp3: "audio/mpeg",
  m4a: "audio/mp4",
  aac: "audio/aac",
  flac: "audio/flac",
  ogg: "audio/ogg",
};

/** The media type the player gives a file, by its lower-cased extension. */
export function audioMimeType(path: string): string {
  const dot = path.lastIndexOf(".");
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  return AUDIO_TYPES[ext] ?? "audio/wav";
}

// --- recording and processing -------------------------------------------------------

export const start_capture = (config: CaptureConfig) => invoke<CaptureStarted>("start_capture", { config });
export const stop_capture = () => invoke<CaptureResult>("stop_capture");
export const get_capture_health = () => invoke<CaptureHealth>("get_capture_health");
export const import_audio = (filePath: string) => invoke<number>("import_audio", { filePath });
export const toggle_auto_detect = (enabled: boolean) => invoke<boolean>("toggle_auto_detect", { enabled });
export const get_auto_detect_status = () => invoke<boolean>("get_auto_detect_status");
export const process_meeting = (meetingId: number) => invoke<MeetingDetail>("process_meeting", { meetingId });
export const regenerate_recap = (meetingId: number) => invoke<MeetingDetail>("regenerate_recap", { meetingId });

// --- library -------------------------------------------------------------------------

export const list_meetings = (limit: number, offset: number) => invoke<MeetingSummary[]>("list_meetings", { limit, offset });
export const get_meeting = (id: number) => invoke<MeetingDetail>("get_meeting", { id });
export const delete_meeting = (id: number) => invoke<null>("delete_meeting", { id });
export const search_meetings = (query: string, limit: number) => invoke<MeetingSummary[]>("search_meetings", { query, limit });
export const rename_meeting = (meetingId: number, title: string) => invoke<null>("rename_meeting", { meetingId, title });
export const toggle_favorite = (meetingId: number) => invoke<boolean>("toggle_favorite", { meetingId });
export const update_meeting_notes = (meetingId: number, notes: string) => invoke<null>("update_meeting_notes", { meetingId, notes });
export const update_meeting_description = (meetingId: number, description: string) =>
  invoke<null>("update_meeting_description", { meetingId, description });
export const get_dates_with_meetings = (from: string, to: string) => invoke<string[]>("get_dates_with_meetings", { from, to });
export const export_meeting_markdown = (meetingId: number, filePath: string) =>
  invoke<null>("export_meeting_markdown", { meetingId, filePath });
export const get_all_action_items = (statusFilter: "open" | "done" | null = null) =>
  invoke<ActionItem[]>("get_all_action_items", { statusFilter });
export const create_action_item = (meetingId: number, text: string) =>
  invoke<ActionItem>("create_action_item", { meetingId, text, owner: null, dueDate: null });
export const update_action_item = (actionItemId: number, text?: string) =>
  invoke<ActionItem>("update_action_item", text === undefined ? { actionItemId } : { actionItemId, text });
export const toggle_action_item = (actionItemId: number) => invoke<ActionItem>("toggle_action_item", { actionItemId });
export const delete_action_item = (actionItemId: number) => invoke<null>("delete_action_item", { actionItemId });
export const get_daily_dashboard = (date: string) => invoke<DailyDashboard>("get_daily_dashboard", { date });
export const update_daily_note = (date: string, content: string) => invoke<null>("update_daily_note", { date, content });
export const list_speakers = () => invoke<Speaker[]>("list_speakers");
export const create_speaker = (name: string) => invoke<Speaker>("create_speaker", { name });
export const delete_speaker = (id: number) => invoke<null>("delete_speaker", { id });
export const tag_speaker = (meetingId: number, speakerLabel: string, speakerId: number) =>
  invoke<null>("tag_speaker", { meetingId, speakerLabel, speakerId });
export const get_meeting_speaker_tags = (meetingId: number) =>
  invoke<[string, number, string][]>("get_meeting_speaker_tags", { meetingId });
export const enroll_voiceprint = (speakerId: number, meetingId: number) => invoke<null>("enroll_voiceprint", { speakerId, meetingId });
export const clear_voiceprint = (speakerId: number) => invoke<null>("clear_voiceprint", { speakerId });

/** read_audio_file, decoded from its Base64 answer into the file's bytes. */
export async function read_audio_file(filePath: string): Promise<Uint8Array> {
  return decodeBase64(await invoke<string>("read_audio_file", { filePath }));
}

// --- settings, models and account -----------------------------------------------------

export const get_settings = () => invoke<AppSettings>("get_settings");
export const update_settings = (settings: AppSettings) => invoke<null>("update_settings", { settings });
export const get_app_mode = () => invoke<AppMode>("get_app_mode");
export const update_tray_tooltip = (text: string) => invoke<null>("update_tray_tooltip", { text });
export const get_telemetry_stats = () => invoke<TelemetryStats>("get_telemetry_stats");
export const available_models = () => invoke<ModelInfo[]>("available_models");
export const download_model = (modelId: string) => invoke<null>("download_model", { modelId });
export const available_llm_models = () => invoke<ModelInfo[]>("available_llm_models");
export const download_llm_model = (modelId: string) => invoke<null>("download_llm_model", { modelId });
export const diarization_model_status = () => invoke<ModelInfo[]>("diarization_model_status");
export const download_diarization_models = () => invoke<null>("download_diarization_models");
export const check_whisperx_status = () => invoke<WhisperxStatus>("check_whisperx_status");
export const download_whisperx = (hfToken: string | null) => invoke<null>("download_whisperx", { hfToken });
export const get_sync_status = () => invoke<SyncStatus>("get_sync_status");
/** Whether the account service answered the back end's check at start. */
export const account_service_reachable = () => invoke<boolean>("account_service_reachable");
export const link_account = (email: string, password: string) => invoke<CloudAccount>("link_account", { email, password });
export const register_account = (email: string, password: string, name: string) =>
  invoke<CloudAccount>("register_account", { email, password, name });
export const logout_account = () => invoke<null>("logout_account");
export const trigger_sync = () => invoke<number>("trigger_sync");

// --- commands the back end does not serve (their failures are handled by the callers) ---

export const list_resumable_meetings = () => invoke<MeetingSummary[]>("list_resumable_meetings");
export const retranscribe_meeting = (meetingId: number, languageOverride: string | null) =>
  invoke<MeetingDetail>("retranscribe_meeting", { meetingId, languageOverride });
export const cancel_processing = (meetingId: number) => invoke<number>("cancel_processing", { meetingId });
export const start_prompted_auto_recording = (promptId: string) => invoke<null>("start_prompted_auto_recording", { promptId });
export const dismiss_auto_recording_prompt = (promptId: string) => invoke<null>("dismiss_auto_recording_prompt", { promptId });
export const get_meeting_chat = (meetingId: number) => invoke<ChatTurn[]>("get_meeting_chat", { meetingId });
export const ask_meeting_chat = (meetingId: number, question: string) => invoke<ChatTurn>("ask_meeting_chat", { meetingId, question });
export const clear_meeting_chat = (meetingId: number) => invoke<null>("clear_meeting_chat", { meetingId });

// --- events ------------------------------------------------------------------------------

export interface PageEvents {
  "processing-progress": ProcessingProgress;
  "auto-recording-started": AutoRecordingStarted;
  "auto-recording-stopped": AutoRecordingStopped;
  "auto-recording-discarded": AutoRecordingDiscarded;
  "auto-recording-prompt": AutoRecordingPrompt;
  "capture-started": Record<string, never>;
  "capture-stopped": { meetingId: number | null };
  /** How far the running recording is transcribed already (0: not yet, or it ended). */
  "live-transcript": { transcribedToSecs: number };
  "model-download-progress": ModelDownloadProgress;
  "llm-model-download-progress": ModelDownloadProgress;
  "diar-model-download-progress": ModelDownloadProgress;
  "whisperx-download-progress": WhisperxDownloadProgress;
  "close-requested": string;
}

export function onEvent<K extends keyof PageEvents>(event: K, handler: (payload: PageEvents[K]) => void): Unlisten {
  return listen<PageEvents[K]>(event, handler);
}

// --- shell operations (their modules load on first use) ---------------------------------

export interface FileFilter {
  name: string;
  extensions: string[];
}

/** The file choosers' titles, on the desktop's dialog and on the page's own. */
export const IMPORT_DIALOG_TITLE = "Import an audio file";
export const EXPORT_DIALOG_TITLE = "Export the meeting as Markdown";

export async function openFileDialog(filters: FileFilter[], title = IMPORT_DIALOG_TITLE): Promise<string | null> {
  const dialog = await import("./shell/dialog");
  return dialog.open({ multiple: false, directory: false, filters, title });
}

export async function saveFileDialog(
  defaultPath: string,
  filters: FileFilter[],
  title = EXPORT_DIALOG_TITLE,
): Promise<string | null> {
  const dialog = await import("./shell/dialog");
  return dialog.save({ defaultPath, filters, title });
}

export async function openUrl(address: string): Promise<void> {
  const opener = await import("./shell/opener");
  await opener.openUrl(address);
}

export async function openDownloadPage(): Promise<void> {
  await openUrl(PAGE_CONFIG.downloadPageUrl);
}

export async function relaunchApp(): Promise<void> {
  const process = await import("./shell/process");
  await process.relaunch();
}

export async function getAppVersion(): Promise<string> {
  const app = await import("./shell/app");
  return app.getVersion();
}

/** Asks the updater; an update found is kept as {version, date, body}. */
export async function checkUpdate(): Promise<UpdateInfo | null> {
  const updater = await import("./shell/updater");
  const update = await updater.check();
  if (!update) return null;
  return { version: update.version, date: update.date ?? null, body: update.body ?? null };
}

/**
 * Downloads and installs the update the updater reports now, telling the caller
 * (chunk bytes, total bytes): (0, content length or 0) at the start, (chunk, 0) per chunk.
 */
export async function downloadAndInstallUpdate(onProgress: (chunk: number, total: number) => void): Promise<void> {
  const updater = await import("./shell/updater");
  const update = await updater.check();
  if (!update) throw new Error("No update available");
  await updater.downloadAndInstall(update, (ev) => {
    if (ev.event === "Started") onProgress(0, ev.data?.contentLength ?? 0);
    else if (ev.event === "Progress") onProgress(ev.data?.chunkLength ?? 0, 0);
  });
}

/**
 * Runs the handler on every close request of the main window. The back end hides the
 * window itself; the page never asks for the window to be closed or destroyed.
 */
export function onCloseRequested(handler: () => void): Unlisten {
  return onEvent("close-requested", () => handler());
}

/**
 * The address the player's audio element reads a recording from: the bridge's media route,
 * which the element reads by itself in byte ranges (playback starts with the first one and
 * a seek reads from where it lands), under the same path rules as read_audio_file.
 */
export function audioStreamUrl(filePath: string): string {
  const url = `/media/audio?path=${encodeURIComponent(filePath)}`;
  // An audio element cannot add the token header: where the page keeps the token (in this
  // origin's session storage) it goes into the address.
  let token: string | null = null;
  try {
    token = sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    // no storage: the request goes without
  }
  return token ? `${url}&token=${encodeURIComponent(token)}` : url;
}

/** Why the media route refused a recording (its error text), or null when it did not. */
export async function audioStreamRefusal(filePath: string): Promise<string | null> {
  try {
    const r = await fetch(audioStreamUrl(filePath), { credentials: "same-origin", headers: { Range: "bytes=0-0" } });
    return r.ok ? null : await r.text();
  } catch (e) {
    return errorText(e);
  }
}
