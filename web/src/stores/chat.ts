// The Ask-AI conversation of one meeting at a time. Answers that arrive after another
// meeting was loaded are dropped, so they never land in the wrong conversation.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { ChatTurn } from "../lib/types";

export const chatMessages = writable<ChatTurn[]>([]);
export const chatGenerating = writable(false);
export const chatLoading = writable(false);
export const chatError = writable<string | null>(null);

let loadedMeetingId: number | null = null;

export async function loadMeetingChat(meetingId: number): Promise<void> {
  loadedMeetingId = meetingId;
  chatMessages.set([]);
  chatError.set(null);
  chatLoading.set(true);
  try {
    const turns = await api.get_meeting_chat(meetingId);
    if (loadedMeetingId === meetingId) chatMessages.set(turns);
  } catch (e) {
    chatError.set(errorText(e));
  } finally {
    chatLoading.set(false);
  }
}

export async function askMeetingChat(question: string): Promise<void> {
  const meetingId = loadedMeetingId;
  const text = question.trim();
  if (meetingId === null || text === "" || get(chatGenerating)) return;
  chatError.set(null);
  chatGenerating.set(true);
  try {
    const turn = await api.ask_meeting_chat(meetingId, text);
    if (loadedMeetingId === meetingId) chatMessages.update((list) => [...list, turn]);
  } catch (e) {
    chatError.set(errorText(e));
  } finally {
    chatGenerating.set(false);
  }
}

export async function clearMeetingChat(): Promise<void> {
  const meetingId = loadedMeetingId;
  if (meetingId === null) return;
  chatError.set(null);
  try {
    await api.clear_meeting_chat(meetingId);
    if (loadedMeetingId === meetingId) chatMessages.set([]);
  } catch (e) {
    chatError.set(errorText(e));
  }
}
