// The meeting list, the open meeting and the operations that change the library.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import {
  errorText,
  isCancelledRun,
  isMissingLocalEngineError,
  isMissingLocalModelError,
  isMissingWhisperModelError,
  MISSING_LOCAL_ENGINE_TEXT,
} from "../lib/api";
import { log } from "../lib/log";
import { describeMeetingError, exportFileName, recapNotStoredNotice, rulesFallbackNotice } from "../lib/meetingDetail";
import type { ActionItem, MeetingDetail, MeetingSummary } from "../lib/types";
import { clearProcessingJob } from "./processing_jobs";
import { showToast } from "./toasts";

export const MEETING_PAGE_SIZE = 50;

export const meetings = writable<MeetingSummary[]>([]);
export const selectedMeeting = writable<MeetingDetail | null>(null);
export const meetingsLoading = writable(false);
export const meetingsError = writable<string | null>(null);
export const resumableMeetings = writable<MeetingSummary[]>([]);
export const resumeBannerDismissed = writable(false);

export async function loadMeetings(): Promise<void> {
  meetingsLoading.set(true);
  meetingsError.set(null);
  try {
    meetings.set(await api.list_meetings(MEETING_PAGE_SIZE, 0));
  } catch (e) {
    log.error("meetings", "loadMeetings error:", e);
    meetingsError.set(errorText(e));
  } finally {
    meetingsLoading.set(false);
  }
}

// A meeting the user opens takes the focus to its detail; the same detail shown again (the
// settings left, a refresh) leaves the focus where it is.
let focusOnOpen = false;

/** Whether the detail now shown was opened by the user (answered once per opening). */
export function takeOpenFocus(): boolean {
  const take = focusOnOpen;
  focusOnOpen = false;
  return take;
}

export async function selectMeeting(id: number): Promise<void> {
  try {
    const meeting = await api.get_meeting(id);
    focusOnOpen = true;
    selectedMeeting.set(meeting);
  } catch (e) {
    meetingsError.set(errorText(e));
  }
}

export async function deleteMeeting(id: number): Promise<void> {
  try {
    await api.delete_meeting(id);
    if (get(selectedMeeting)?.id === id) selectedMeeting.set(null);
    await loadMeetings();
  } catch (e) {
    // A refusal (the meeting is being processed) is about this one meeting: the list stays.
    showToast(errorText(e), "error", 5000);
  }
}

export async function refreshAfterFailure(id: number): Promise<void> {
  if (get(selectedMeeting)?.id === id) {
    try {
      selectedMeeting.set(await api.get_meeting(id));
    } catch (e) {
      log.error("meetings", "Failed to refresh selected meeting after error:", e);
    }
  }
  await loadMeetings();
}

export function processingFailureToast(text: string): void {
  if (isMissingWhisperModelError(text)) {
    showToast(
      "Audio saved. Download a Whisper model in Settings > Transcription, then re-process this meeting. You can switch to Cloud AI later if you prefer.",
      "info",
      7000,
    );
  } else {
    // The meeting's banner explains the failure in a plain sentence: the toast says the
    // same, and the raw text stays under the banner's technical details.
    showToast(`Processing failed: ${describeMeetingError(text) ?? text}`, "error", 5000);
  }
}

export function recapFailureToast(text: string): void {
  if (isMissingLocalEngineError(text)) {
    showToast(`Transcript saved. ${MISSING_LOCAL_ENGINE_TEXT}`, "info", 7000);
  } else if (isMissingLocalModelError(text)) {
    showToast(
      "Transcript saved. Download the Local AI model in Settings > AI Summary, or switch Summary Mode to Cloud AI or Rule-Based.",
      "info",
      7000,
    );
  } else {
    showToast(`AI summary failed: ${text}`, "error", 5000);
  }
}

/**
 * What a finished run says: its own words, unless the rules wrote the notes in place of the
 * model the user chose; then a warning says so, with the model's reason.
 */
export function runDoneToast(meeting: MeetingDetail, doneText: string): void {
  // A recap made but not stored is no success to toast.
  const notStored = recapNotStoredNotice(meeting.errorMsg);
  if (notStored) {
    showToast(`The transcript is saved, but not the notes. ${notStored}`, "warning", 8000);
    return;
  }
  const fallback = meeting.recap?.source === "rule-based" ? rulesFallbackNotice(meeting.errorMsg) : null;
  if (fallback) {
    showToast(`Notes made by rules: the ${fallback.engine} model could not write the recap (${fallback.reason}).`, "warning", 8000);
  } else {
    showToast(doneText, "success");
  }
}

/**
 * One run over a meeting that answers it anew (processing, re-transcription, a new recap):
 * the answer opens and the list is read again; a failure shows, the meeting and the list are
 * read again, the run's failure toast speaks, its job is dropped and the call rejects with
 * the failure text. A run the user cancelled is no failure: the meeting and the list are
 * read again and its job dropped, with no failure shown (the cancel itself says so).
 */
async function runMeetingJob(
  id: number,
  run: () => Promise<MeetingDetail>,
  doneText: string,
  failureToast: (text: string) => void,
): Promise<MeetingDetail> {
  try {
    const meeting = await run();
    selectedMeeting.set(meeting);
    await loadMeetings();
    runDoneToast(meeting, doneText);
    return meeting;
  } catch (e) {
    const text = errorText(e);
    const cancelled = isCancelledRun(text);
    if (!cancelled) meetingsError.set(text);
    await refreshAfterFailure(id);
    if (!cancelled) failureToast(text);
    clearProcessingJob(id);
    throw text;
  }
}

/** Processes a meeting and opens it; rejects with the failure text after reporting it. */
export function processMeeting(id: number): Promise<MeetingDetail> {
  return runMeetingJob(id, () => api.process_meeting(id), "Meeting notes ready!", processingFailureToast);
}

export function retranscribeMeeting(id: number, languageOverride: string | null): Promise<MeetingDetail> {
  return runMeetingJob(
    id,
    () => api.retranscribe_meeting(id, languageOverride),
    "Transcript regenerated with language override.",
    (text) => showToast(`Re-transcription failed: ${text}`, "error", 5000),
  );
}

export function regenerateRecap(id: number): Promise<MeetingDetail> {
  return runMeetingJob(id, () => api.regenerate_recap(id), "AI summary generated!", recapFailureToast);
}

function patchSelected(id: number, patch: (m: MeetingDetail) => MeetingDetail): void {
  selectedMeeting.update((m) => (m && m.id === id ? patch(m) : m));
}

function patchSelectedItems(patch: (items: ActionItem[]) => ActionItem[]): void {
  selectedMeeting.update((m) => (m ? { ...m, actionItems: patch(m.actionItems ?? []) } : m));
}

export async function toggleActionItem(id: number): Promise<void> {
  try {
    const item = await api.toggle_action_item(id);
    patchSelectedItems((items) => items.map((i) => (i.id === id ? item : i)));
  } catch (e) {
    showToast(`Failed to toggle action item: ${errorText(e)}`, "error", 5000);
  }
}

export async function deleteActionItem(id: number): Promise<void> {
  try {
    await api.delete_action_item(id);
    patchSelectedItems((items) => items.filter((i) => i.id !== id));
  } catch (e) {
    showToast(`Failed to delete action item: ${errorText(e)}`, "error", 5000);
  }
}

export async function addActionItem(meetingId: number, text: string): Promise<void> {
  try {
    const item = await api.create_action_item(meetingId, text);
    patchSelected(meetingId, (m) => ({ ...m, actionItems: [...(m.actionItems ?? []), item] }));
  } catch (e) {
    showToast(`Failed to add action item: ${errorText(e)}`, "error", 5000);
  }
}

export async function updateActionItemText(id: number, text: string): Promise<void> {
  try {
    const item = await api.update_action_item(id, text);
    patchSelectedItems((items) => items.map((i) => (i.id === id ? item : i)));
  } catch (e) {
    showToast(`Failed to update action item: ${errorText(e)}`, "error", 5000);
  }
}

export async function renameMeeting(id: number, title: string): Promise<void> {
  try {
    await api.rename_meeting(id, title);
    patchSelected(id, (m) => ({ ...m, title }));
    meetings.update((rows) => rows.map((r) => (r.id === id ? { ...r, title } : r)));
  } catch (e) {
    showToast(`Failed to rename meeting: ${errorText(e)}`, "error", 5000);
  }
}

export async function toggleFavorite(id: number): Promise<void> {
  try {
    const isFavorite = await api.toggle_favorite(id);
    patchSelected(id, (m) => ({ ...m, isFavorite }));
    await loadMeetings();
  } catch (e) {
    showToast(`Failed to toggle favorite: ${errorText(e)}`, "error", 5000);
  }
}

/** Answers whether the save succeeded. */
export async function saveMeetingNotes(id: number, notes: string): Promise<boolean> {
  try {
    await api.update_meeting_notes(id, notes);
    patchSelected(id, (m) => ({ ...m, notes }));
    return true;
  } catch (e) {
    showToast(`Failed to save notes: ${errorText(e)}`, "error", 5000);
    return false;
  }
}

export async function saveMeetingDescription(id: number, description: string): Promise<void> {
  try {
    await api.update_meeting_description(id, description);
    patchSelected(id, (m) => ({ ...m, description }));
  } catch (e) {
    showToast(`Failed to save description: ${errorText(e)}`, "error", 5000);
  }
}

/** The address the player reads a meeting's recording from, in byte ranges by itself. */
export function recordingUrl(audioPath: string): string {
  return api.audioStreamUrl(audioPath);
}

/** Why the back end refused a recording the player could not load, or null when it did not. */
export function recordingRefusal(audioPath: string): Promise<string | null> {
  return api.audioStreamRefusal(audioPath);
}

export type ExportOutcome = "saved" | "cancelled" | "failed";

/** Writes a meeting as Markdown to the file the user picks; a toast says where, or why not. */
export async function exportMeetingMarkdown(id: number, title: string): Promise<ExportOutcome> {
  try {
    const path = await api.saveFileDialog(exportFileName(title), [
      { name: "Markdown", extensions: ["md"] },
      { name: "All Files", extensions: ["*"] },
    ]);
    if (!path) return "cancelled";
    await api.export_meeting_markdown(id, path);
    // The menu closes with the dialog: the toast is what the user sees.
    showToast(`Saved to ${path}`, "success", 5000);
    return "saved";
  } catch (e) {
    log.error("meetings", "Export failed:", e);
    showToast(`Export failed: ${errorText(e)}`, "error", 7000);
    return "failed";
  }
}

export async function loadResumableMeetings(): Promise<void> {
  try {
    resumableMeetings.set(await api.list_resumable_meetings());
  } catch (e) {
    log.warn("meetings", "loadResumableMeetings failed:", e);
    resumableMeetings.set([]);
  }
}

/** Processes the waiting meetings one after another; the list is read again after each,
 *  so the notice counts down as they finish (and keeps a meeting whose run failed). */
export async function resumeAllMeetings(): Promise<void> {
  for (const m of get(resumableMeetings)) {
    try {
      await processMeeting(m.id);
    } catch {
      // processMeeting has reported it; the next meeting runs.
    }
    await loadResumableMeetings();
  }
}
