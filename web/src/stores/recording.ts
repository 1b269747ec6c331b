// Recording: the capture state, its timers, the start and stop sequences, the recording
// found running when the page opens, the reactions to automatic recording, the meeting
// prompt, the detector switch and audio import.
import { PRODUCT_NAME } from "../lib/product";
import { derived, get, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText, isAlreadyActive, isAlreadyStopped } from "../lib/api";
import { log } from "../lib/log";
import type { AutoRecordingPrompt, CaptureConfig, CaptureHealth, CaptureSource } from "../lib/types";
import { loadMeetings, processMeeting, selectMeeting } from "./meetings";
import { settings, settingsLoaded } from "./settings";
import { dismissToast, showToast } from "./toasts";

export const CAPTURE_ERROR_MS = 10_000;
export const TICK_MS = 1000;
export const HEALTH_POLL_MS = 5000;
/**
 * The first health checks after a start: a capture that cannot open its devices (no sound
 * server, no device) fails within moments of the start, and the page says so then.
 */
export const HEALTH_EARLY_MS = [250, 1000];
/** How often a started recording whose audio does not flow yet is asked about it. */
export const AUDIO_WAIT_POLL_MS = 500;

export const TOOLTIP_IDLE = PRODUCT_NAME;
export const TOOLTIP_RECORDING = `${PRODUCT_NAME} — Recording...`;
export const tooltipAutoRecording = (app: string) => `${PRODUCT_NAME} — Recording (${app})`;

export const captureStatus = writable<"idle" | "recording">("idle");
/**
 * A recording asked for whose audio does not flow yet (its devices deliver nothing, or the
 * start is still being answered): the top bar says "Starting…" and runs no timer, since the
 * file has not begun.
 */
export const captureStarting = writable(false);
export const elapsedSeconds = writable(0);
/** How far the running recording's transcript already reaches, in seconds of it. */
export const transcribedToSecs = writable(0);
export const captureError = writable<string | null>(null);
export const loopbackSilent = writable(false);
/** The source a recording starts with: the stored setting, which the settings store owns. */
export const captureSource = derived(settings, (s) => s.captureSource ?? "both");
export const autoDetectEnabled = writable(false);
export const detectedApp = writable<string | null>(null);
export const autoDetectPrompt = writable<AutoRecordingPrompt | null>(null);

export const CAPTURE_SOURCE_LABELS: Record<CaptureSource, string> = {
  both: "Mic + System",
  microphone: "Mic only",
  loopback: "System only",
};

let captureErrorTimer: ReturnType<typeof setTimeout> | null = null;
let tickTimer: ReturnType<typeof setInterval> | null = null;
let healthTimer: ReturnType<typeof setInterval> | null = null;
let earlyHealthTimers: ReturnType<typeof setTimeout>[] = [];
let audioWaitTimer: ReturnType<typeof setInterval> | null = null;
let autoUnlisten: (() => void)[] = [];
let startedToast: string | null = null;
// True while this page's own stop is under way: the stop's event is then this page's own.
let stoppingHere = false;

function setTooltip(text: string): void {
  api.update_tray_tooltip(text).catch(() => undefined);
}

export function setCaptureError(text: string | null): void {
  captureError.set(text);
  if (captureErrorTimer) clearTimeout(captureErrorTimer);
  captureErrorTimer = setTimeout(() => {
    captureErrorTimer = null;
    captureError.set(null);
  }, CAPTURE_ERROR_MS);
}

export function setCaptureSource(source: CaptureSource): void {
  const copy = { ...get(settings), captureSource: source };
  settings.set(copy);
  // Until the stored settings are known, the page's defaults must not be written back.
  if (!get(settingsLoaded)) return;
  api.update_settings(copy).catch((e) => log.error("capture", "Failed to persist source preference:", e));
}

export function stopRecordingTimers(): void {
  if (tickTimer) clearInterval(tickTimer);
  if (healthTimer) clearInterval(healthTimer);
  if (audioWaitTimer) clearInterval(audioWaitTimer);
  audioWaitTimer = null;
  captureStarting.set(false);
  for (const t of earlyHealthTimers) clearTimeout(t);
  earlyHealthTimers = [];
  tickTimer = null;
  healthTimer = null;
  loopbackSilent.set(false);
  transcribedToSecs.set(0);
}

/**
 * Where the timer counts from, in the page's milliseconds: the start the back end names
 * (an automatic recording's file begins with its warm-up, before it was confirmed), or now
 * when it names none that can be used.
 */
export function recordingOrigin(startedAt?: string | null, elapsedSecs?: number | null): number {
  const now = Date.now();
  // The seconds the program counted itself are free of any difference between the clocks.
  if (typeof elapsedSecs === "number" && Number.isFinite(elapsedSecs) && elapsedSecs >= 0) return now - elapsedSecs * 1000;
  const parsed = startedAt ? Date.parse(startedAt) : NaN;
  return Number.isFinite(parsed) && parsed <= now ? parsed : now;
}

let timerOrigin = 0;

function tick(): void {
  elapsedSeconds.set(Math.max(0, Math.floor((Date.now() - timerOrigin) / 1000)));
}

/** The timer and the health poll of a running recording; the timer counts from `origin`. */
export function startRecordingTimers(origin: number = Date.now()): void {
  stopRecordingTimers();
  timerOrigin = origin;
  tick();
  loopbackSilent.set(false);
  tickTimer = setInterval(tick, TICK_MS);
  healthTimer = setInterval(checkCaptureHealth, HEALTH_POLL_MS);
}

/** Asks the health; answers it, or null when it could not be read. */
function checkCaptureHealth(): Promise<CaptureHealth | null> {
  return api.get_capture_health().then(
    (health) => {
      loopbackSilent.set(Boolean(health?.loopbackSilent));
      if (health?.isCapturing && typeof health.transcribedToSecs === "number") transcribedToSecs.set(health.transcribedToSecs);
      if (health?.error) void recordingEndedOnItsOwn(health.error);
      else if (health && !health.isCapturing) recordingGoneElsewhere();
      return health ?? null;
    },
    () => null,
  );
}

export const RECORDING_IN_PROGRESS = "A recording is already in progress — click stop to end it";
export const AUTO_RECORDING_IN_PROGRESS = "Auto-recording already in progress — click stop to end it";

/** Whether the health describes a recording the page shows: the user's or an automatic one. */
function shownRecording(health: CaptureHealth | null): health is CaptureHealth {
  return !!health?.isCapturing && health.kind !== "warmup";
}

/**
 * A page opened (or reloaded) while the program records shows that recording: REC, its
 * real elapsed time and its Stop. A recording that ended on its own meanwhile is finished
 * as it would have been with the page open, so that what reached the file is kept.
 */
export async function showRunningRecording(): Promise<void> {
  let health: CaptureHealth;
  try {
    health = await api.get_capture_health();
  } catch {
    return;
  }
  if (get(captureStatus) === "recording") return;
  if (health?.error) {
    captureStatus.set("recording");
    startRecordingTimers();
    void recordingEndedOnItsOwn(health.error);
    return;
  }
  if (!shownRecording(health)) return;
  captureStatus.set("recording");
  showRecordingApp(health);
  log.info("capture", "A recording was running at load:", health.kind);
  if (health.audioFlowing === false) {
    waitForAudio();
    return;
  }
  startRecordingTimers(recordingOrigin(health.startedAt, health.elapsedSecs));
}

/**
 * The start has answered but the devices deliver no audio yet: "Starting…" stays, and the
 * health is asked often until the audio flows; then REC and the timer, from the moment the
 * file began. A recording that ends meanwhile is finished as any other; one that is no
 * longer there (stopped elsewhere) leaves the page idle.
 */
function waitForAudio(onFlowing?: () => void): void {
  stopRecordingTimers();
  captureStarting.set(true);
  const ask = () => {
    api.get_capture_health().then(
      (health) => {
        if (!audioWaitTimer) return;
        loopbackSilent.set(Boolean(health?.loopbackSilent));
        if (health?.error) {
          void recordingEndedOnItsOwn(health.error);
          return;
        }
        if (!health?.isCapturing) {
          stopRecordingTimers();
          captureStatus.set("idle");
          setTooltip(TOOLTIP_IDLE);
          return;
        }
        if (health.audioFlowing === false) return;
        startRecordingTimers(recordingOrigin(health.startedAt, health.elapsedSecs));
        onFlowing?.();
      },
      () => undefined,
    );
  };
  audioWaitTimer = setInterval(ask, AUDIO_WAIT_POLL_MS);
}

/**
 * The recording this page shows is no longer running and this page did not stop it (another
 * tab or window did, or its end was announced while this page was away): the page goes
 * idle and reads the list again, where the stopped recording now is.
 */
function recordingGoneElsewhere(): void {
  if (stoppingHere || get(captureStatus) !== "recording") return;
  if (!tickTimer && !healthTimer && !audioWaitTimer) return;
  // An automatic recording's end has its own event and toast.
  const automatic = get(detectedApp) !== null;
  stopRecordingTimers();
  if (startedToast) dismissToast(startedToast);
  startedToast = null;
  detectedApp.set(null);
  captureStatus.set("idle");
  setTooltip(TOOLTIP_IDLE);
  if (!automatic) showToast("The recording was stopped in another window.", "info", 4000);
  loadMeetings().catch((e) => log.error("capture", "Failed to refresh meetings:", e));
}

/** The top bar and the tooltip of a running recording: an automatic one names its app. */
function showRecordingApp(health: CaptureHealth | null): void {
  const app = health?.kind === "automatic" && health.appName ? health.appName : null;
  detectedApp.set(app);
  setTooltip(app ? tooltipAutoRecording(app) : TOOLTIP_RECORDING);
}

/**
 * The recording stopped writing by itself (a full disk, a lost device): the timer stops,
 * the error shows, and the recording is finished so that what reached the file is kept.
 * stop_capture's answer names the cause and replaces the first text.
 */
async function recordingEndedOnItsOwn(error: string): Promise<void> {
  if (!tickTimer && !healthTimer && !audioWaitTimer) return;
  stopRecordingTimers();
  // The start's toast would stand beside the failure as if the recording ran.
  if (startedToast) dismissToast(startedToast);
  startedToast = null;
  detectedApp.set(null);
  setCaptureError(error);
  log.error("capture", "Recording ended on its own:", error);
  try {
    await api.stop_capture();
  } catch (e) {
    const text = errorText(e);
    if (!isAlreadyStopped(text)) {
      setCaptureError(text);
      showToast(text, "error", 5000);
    }
  }
  captureStatus.set("idle");
  setTooltip(TOOLTIP_IDLE);
  await loadMeetings().catch((e) => log.error("capture", "Failed to refresh meetings:", e));
}

export function captureRequest(enableVad: boolean, vadThreshold: number, source: CaptureSource): CaptureConfig {
  return { outputPath: `meeting_${Date.now()}.wav`, enableVad, vadThreshold, source };
}

export async function startRecording(enableVad: boolean, vadThreshold: number): Promise<void> {
  captureError.set(null);
  const config = captureRequest(enableVad, vadThreshold, get(captureSource));
  log.info("capture", "Starting recording with config:", config);
  captureStatus.set("recording");
  captureStarting.set(true);
  try {
    const started = await api.start_capture(config);
    if (started?.audioFlowing === false) {
      log.info("capture", "Recording started; waiting for its audio");
      waitForAudio(() => {
        startedToast = showToast("Recording started", "info", 3000);
        setTooltip(TOOLTIP_RECORDING);
      });
      return;
    }
    startRecordingTimers(recordingOrigin(started?.startedAt));
    // A capture that could not open its devices ends within moments: asked at once and
    // soon after, the page says so then rather than after the first regular poll.
    earlyHealthTimers = HEALTH_EARLY_MS.map((ms) => setTimeout(checkCaptureHealth, ms));
    const health = await checkCaptureHealth();
    // Said only of a recording that was not found ended at its first look.
    if (health?.error) return;
    startedToast = showToast("Recording started", "info", 3000);
    setTooltip(TOOLTIP_RECORDING);
  } catch (e) {
    const text = errorText(e);
    if (isAlreadyActive(text)) {
      await showRecordingInProgress();
      return;
    }
    captureStatus.set("idle");
    captureStarting.set(false);
    setCaptureError(text);
    showToast(text, "error", 5000);
  }
}

/**
 * A start refused because a recording runs: that recording is shown with its real elapsed
 * time, and the notice names it (the user's own or an automatic one).
 */
async function showRecordingInProgress(): Promise<void> {
  const health = await api.get_capture_health().catch(() => null);
  const known = shownRecording(health);
  if (known && health.audioFlowing === false) waitForAudio();
  else startRecordingTimers(known ? recordingOrigin(health.startedAt, health.elapsedSecs) : Date.now());
  const automatic = known && health.kind === "automatic";
  showToast(automatic ? AUTO_RECORDING_IN_PROGRESS : RECORDING_IN_PROGRESS, "info", 5000);
  showRecordingApp(known ? health : null);
}

export async function stopRecording(): Promise<void> {
  captureError.set(null);
  stopRecordingTimers();
  log.info("capture", "Stopping recording...");
  let result;
  stoppingHere = true;
  try {
    result = await api.stop_capture();
  } catch (e) {
    stoppingHere = false;
    const text = errorText(e);
    captureStatus.set("idle");
    if (isAlreadyStopped(text)) {
      await loadMeetings();
      showToast("Meeting already saved by auto-detect — check your meeting list", "info", 5000);
    } else {
      setCaptureError(text);
      showToast(text, "error", 5000);
    }
    setTooltip(TOOLTIP_IDLE);
    return;
  }
  stoppingHere = false;
  captureStatus.set("idle");
  await loadMeetings();
  const meetingId = result?.meetingId;
  if (meetingId !== undefined && meetingId !== null) {
    processMeeting(meetingId).then(
      () => log.info("capture", "Processing complete"),
      (e) => log.error("capture", "Processing failed:", e),
    );
  }
  showToast("Recording stopped — processing...", "info", 3000);
  setTooltip(TOOLTIP_IDLE);
}

/** Ctrl+R and the record button. */
export function toggleRecording(): Promise<void> {
  if (get(captureStatus) === "recording") return stopRecording();
  const s = get(settings);
  return startRecording(s.enableVad, s.vadThreshold);
}

export function listenAutoRecordingEvents(): void {
  if (autoUnlisten.length) return;
  autoUnlisten = [
    api.onEvent("auto-recording-started", (p) => {
      captureStatus.set("recording");
      detectedApp.set(p.appName);
      startRecordingTimers(recordingOrigin(p.startedAt, p.elapsedSecs));
      showToast(`${p.appName} meeting detected — recording started`, "info", 4000);
      setTooltip(tooltipAutoRecording(p.appName));
    }),
    api.onEvent("auto-recording-stopped", (p) => {
      stopRecordingTimers();
      detectedApp.set(null);
      captureStatus.set("idle");
      if (p.error) {
        setCaptureError(p.error);
        showToast(`${p.appName} recording failed: ${p.error}`, "error", 6000);
        setTooltip(TOOLTIP_IDLE);
        return;
      }
      if (p.meetingId !== undefined && p.meetingId !== null) {
        loadMeetings().catch((e) => log.error("auto-detect", "Failed to refresh meetings:", e));
        showToast(`${p.appName} meeting ended — processing recording...`, "info", 4000);
      } else {
        setTimeout(() => {
          loadMeetings().catch((e) => log.error("auto-detect", "Delayed refresh failed:", e));
        }, 2000);
        showToast(`${p.appName} meeting ended — finalizing recording...`, "info", 3000);
      }
      setTooltip(TOOLTIP_IDLE);
    }),
    api.onEvent("auto-recording-discarded", (p) => {
      log.info("auto-detect", `Discarded ${p.appName} recording`, p.durationSecs);
      stopRecordingTimers();
      detectedApp.set(null);
      captureStatus.set("idle");
      setTooltip(TOOLTIP_IDLE);
    }),
    api.onEvent("auto-recording-prompt", (p) => {
      autoDetectPrompt.set(p);
      detectedApp.set(p.appName);
      showToast(`${p.appName} meeting detected`, "info", 5000);
    }),
    // A recording started or stopped from another page open on the program.
    api.onEvent("capture-started", () => {
      if (get(captureStatus) !== "recording") void showRunningRecording();
    }),
    api.onEvent("capture-stopped", () => recordingGoneElsewhere()),
    api.onEvent("live-transcript", (p) => {
      if (get(captureStatus) === "recording") transcribedToSecs.set(p.transcribedToSecs);
    }),
  ];
}

export function stopAutoRecordingEvents(): void {
  for (const stop of autoUnlisten) stop();
  autoUnlisten = [];
}

/** Asks whether the detector runs; a failed read leaves the flag as it was. */
export async function refreshAutoDetect(): Promise<void> {
  try {
    autoDetectEnabled.set(await api.get_auto_detect_status());
  } catch {
    // the flag stays
  }
}

export async function setAutoDetect(enabled: boolean): Promise<void> {
  try {
    const running = await api.toggle_auto_detect(enabled);
    autoDetectEnabled.set(running);
    if (running) {
      showToast("Meeting auto-detection enabled", "info");
    } else {
      detectedApp.set(null);
      showToast("Meeting auto-detection disabled", "info");
    }
  } catch (e) {
    showToast(errorText(e), "error", 5000);
  }
}

export async function acceptMeetingPrompt(promptId: string): Promise<void> {
  try {
    await api.start_prompted_auto_recording(promptId);
    autoDetectPrompt.set(null);
  } catch (e) {
    autoDetectPrompt.set(null);
    detectedApp.set(null);
    showToast(errorText(e), "error", 5000);
  }
}

export async function dismissMeetingPrompt(promptId: string): Promise<void> {
  try {
    await api.dismiss_auto_recording_prompt(promptId);
  } catch (e) {
    log.error("auto-detect", "Failed to dismiss prompt:", e);
  }
  autoDetectPrompt.set(null);
  detectedApp.set(null);
}

export const AUDIO_FILE_FILTER = { name: "Audio Files", extensions: ["wav", "mp3", "ogg", "flac", "m4a", "webm"] };

export const IMPORT_CANCELLED = "Import cancelled: no file chosen";

/** "Import audio file": the file dialog, then import_audio, then the new meeting opens. */
export async function importAudioFile(): Promise<void> {
  try {
    const path = await api.openFileDialog([AUDIO_FILE_FILTER]);
    if (!path) {
      showToast(IMPORT_CANCELLED, "info", 3000);
      return;
    }
    const id = await api.import_audio(path);
    await loadMeetings();
    showToast("Audio imported — press Process to transcribe it", "success", 3000);
    await selectMeeting(id);
  } catch (e) {
    showToast(importFailureText(errorText(e)), "error", 5000);
  }
}

const STORAGE_IO_PREFIX = "Storage I/O error: ";

/**
 * What an import failure shows: a refusal of the file (not audio, holds no audio, a link,
 * no room) reads as its reason alone; any other failure says that the import failed.
 */
export function importFailureText(text: string): string {
  if (text.startsWith(STORAGE_IO_PREFIX)) return text.slice(STORAGE_IO_PREFIX.length);
  return `Import failed: ${text}`;
}

/** How far the transcript reaches, as "42:30" (minutes and seconds) or "1:02:30". */
export function formatTranscribedTo(total: number): string {
  const s = Math.max(0, Math.floor(total));
  const pad = (n: number) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${pad(m)}:${pad(s % 60)}` : `${m}:${pad(s % 60)}`;
}

/** The timer display: hours, minutes, seconds, each at least two digits. */
export function formatElapsed(total: number): string {
  const s = Math.max(0, Math.floor(total));
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}
