// The known speakers: the list with its voiceprints as the Speakers settings tab manages it,
// and the names tagged in the transcript of the meeting shown (the player's legend reads
// them too).
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { MeetingSummary, Speaker } from "../lib/types";
import { failureText } from "./settings";

export const speakers = writable<Speaker[]>([]);
/** True until the settings tab's first read has answered. */
export const speakersLoading = writable(true);
export const speakersError = writable<string | null>(null);
/** The newest meeting, the one a voiceprint is enrolled from; null when there is none. */
export const enrolmentMeeting = writable<MeetingSummary | null>(null);

// --- the Speakers settings tab ---------------------------------------------------------------

/** The tab opens: nothing of its last visit shows while the list is read. */
export function enterSpeakers(): Promise<void> {
  speakers.set([]);
  enrolmentMeeting.set(null);
  speakersLoading.set(true);
  return readSpeakers();
}

export async function readSpeakers(): Promise<void> {
  speakersError.set(null);
  try {
    speakers.set(await api.list_speakers());
    enrolmentMeeting.set((await api.list_meetings(1, 0))[0] ?? null);
    speakersLoading.set(false);
  } catch (e) {
    // A list that cannot be read says so and offers another try.
    if (get(speakersLoading)) speakersError.set(errorText(e));
  }
}

/** Answers whether the speaker was added. */
export async function addSpeaker(name: string): Promise<boolean> {
  try {
    await api.create_speaker(name);
  } catch {
    return false;
  }
  await readSpeakers();
  return true;
}

export async function deleteSpeaker(id: number): Promise<void> {
  try {
    await api.delete_speaker(id);
  } catch {
    return; // the list stays as it was
  }
  await readSpeakers();
}

/** Enrols the voiceprint from the newest meeting; answers the failure text, or null. */
export async function enrollVoiceprint(speakerId: number, meetingId: number): Promise<string | null> {
  try {
    await api.enroll_voiceprint(speakerId, meetingId);
  } catch (e) {
    return failureText(e, "Enrollment failed");
  }
  await readSpeakers();
  return null;
}

/** Answers the failure text, or null. */
export async function clearVoiceprint(speakerId: number): Promise<string | null> {
  try {
    await api.clear_voiceprint(speakerId);
  } catch (e) {
    return failureText(e, "Failed to clear voiceprint");
  }
  await readSpeakers();
  return null;
}

// --- the transcript's speaker tags -----------------------------------------------------------

/** The tagged speakers' names by transcript label, of the meeting last loaded. */
export const meetingSpeakerNames = writable(new Map<string, string>());
let namesFor: number | null = null;

async function loadKnownSpeakers(): Promise<void> {
  try {
    speakers.set(await api.list_speakers());
  } catch {
    speakers.set([]);
  }
}

/** The transcript shows a meeting: its tags and the known speakers are read. */
export function loadMeetingSpeakers(meetingId: number): void {
  namesFor = meetingId;
  meetingSpeakerNames.set(new Map());
  api.get_meeting_speaker_tags(meetingId).then(
    (triples) => {
      if (namesFor === meetingId) meetingSpeakerNames.set(new Map(triples.map(([label, , name]) => [label, name])));
    },
    () => undefined,
  );
  void loadKnownSpeakers();
}

export async function tagSpeaker(meetingId: number, label: string, speaker: Speaker): Promise<void> {
  try {
    await api.tag_speaker(meetingId, label, speaker.id);
    meetingSpeakerNames.update((names) => new Map(names).set(label, speaker.name));
  } catch (e) {
    console.error("Failed to tag speaker:", e);
  }
}

/** Creates a speaker of that name and tags the label with it. */
export async function tagNewSpeaker(meetingId: number, label: string, name: string): Promise<void> {
  try {
    const s = await api.create_speaker(name);
    await api.tag_speaker(meetingId, label, s.id);
    meetingSpeakerNames.update((names) => new Map(names).set(label, name));
    await loadKnownSpeakers();
  } catch (e) {
    console.error("Failed to create speaker:", e);
  }
}
