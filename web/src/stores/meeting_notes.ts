// The open meeting's notes while they are typed: saved once the typing pauses, and a save
// still waiting goes to the meeting it was typed for when another meeting opens.
import { get, writable } from "svelte/store";
import { saveMeetingNotes } from "./meetings";

export const NOTES_SAVE_PAUSE_MS = 1000;
export const NOTES_SAVED_SHOWN_MS = 2000;

export const notesDraft = writable("");
export const notesSaving = writable(false);
export const notesSaved = writable(false);

let shownId: number | null = null;
let typedFor: number | null = null;
let saveTimer: ReturnType<typeof setTimeout> | null = null;
let savedTimer: ReturnType<typeof setTimeout> | null = null;

/** A save still waiting for its pause is sent now. */
function flushNotesDraft(): void {
  if (saveTimer === null || typedFor === null) return;
  clearTimeout(saveTimer);
  saveTimer = null;
  void saveMeetingNotes(typedFor, get(notesDraft));
}

/** The detail view shows this meeting's notes (after sending what was typed for the last one). */
export function openNotesDraft(meeting: { id: number; notes: string | null }): void {
  flushNotesDraft();
  shownId = meeting.id;
  notesDraft.set(meeting.notes ?? "");
  notesSaved.set(false);
}

/** The detail view closes: what was typed is sent now. */
export function closeNotesDraft(): void {
  flushNotesDraft();
  shownId = null;
  if (savedTimer) clearTimeout(savedTimer);
  savedTimer = null;
}

export function editNotesDraft(meetingId: number, text: string): void {
  notesDraft.set(text);
  notesSaved.set(false);
  if (saveTimer) clearTimeout(saveTimer);
  typedFor = meetingId;
  saveTimer = setTimeout(async () => {
    saveTimer = null;
    const id = typedFor;
    if (id === null) return;
    notesSaving.set(true);
    const ok = await saveMeetingNotes(id, get(notesDraft));
    notesSaving.set(false);
    if (ok && id === shownId) {
      notesSaved.set(true);
      if (savedTimer) clearTimeout(savedTimer);
      savedTimer = setTimeout(() => notesSaved.set(false), NOTES_SAVED_SHOWN_MS);
    }
  }, NOTES_SAVE_PAUSE_MS);
}
