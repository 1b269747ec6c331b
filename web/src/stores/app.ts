// The page's start and end: loads, subscriptions, the sign-in gate, the close request,
// the root view and the window-wide keyboard shortcuts.
import { PRODUCT_NAME } from "../lib/product";
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import { currentAccount } from "./account";
import { loadMeetings, loadResumableMeetings } from "./meetings";
import { listenProcessingProgress, stopProcessingProgress } from "./processing";
import { captureStatus, listenAutoRecordingEvents, showRunningRecording, stopAutoRecordingEvents, toggleRecording } from "./recording";
import { loadSettings } from "./settings";
import { showToast } from "./toasts";
import { initUpdates } from "./updates";

export const FIRST_RUN_KEY = "tallywick-first-run";
export const SIGN_IN_POLL_MS = 2000;

export type RootView = "dashboard" | "settings";

export const rootView = writable<RootView>("dashboard");
/**
 * True while no account is linked and the account service answers: the settings view is
 * held under a sign-in banner.
 */
export const signInGate = writable(false);
/**
 * True once a sign-in or registration failed while the gate holds the page: the gate then
 * offers to go on without an account (a service that answers but cannot sign anyone in
 * must not lock the user out of the local library).
 */
export const signInFailed = writable(false);
export const showOnboarding = writable(false);

export function firstRunDone(): boolean {
  try {
    const storage = globalThis.localStorage;
    return storage ? storage.getItem(FIRST_RUN_KEY) !== null : false;
  } catch {
    return false;
  }
}

/** Onboarding finished or skipped: remembered for the next start. */
export function completeOnboarding(): void {
  try {
    globalThis.localStorage?.setItem(FIRST_RUN_KEY, "done");
  } catch {
    // storage refused: the onboarding shows again at the next start
  }
  showOnboarding.set(false);
}

export function completeOnboardingAndOpenSettings(): void {
  completeOnboarding();
  rootView.set("settings");
}

export function openSettings(): void {
  rootView.set("settings");
}

/**
 * Asked before the settings view is left, with the way out: answers true when the view may
 * go at once, false when it holds (it asks about unsaved changes and calls `leave` itself).
 */
export type SettingsLeaveCheck = (leave: () => void) => boolean;
let settingsLeaveCheck: SettingsLeaveCheck | null = null;

/** The settings view's check while it is shown; answers the function that removes it. */
export function guardSettingsLeave(check: SettingsLeaveCheck): () => void {
  settingsLeaveCheck = check;
  return () => {
    if (settingsLeaveCheck === check) settingsLeaveCheck = null;
  };
}

function leaveSettings(): void {
  if (!get(signInGate)) rootView.set("dashboard");
}

/**
 * The settings view's back action (also Escape); it does nothing while the gate holds the
 * view, and asks first when there are unsaved changes.
 */
export function closeSettings(): void {
  if (get(signInGate)) return;
  if (settingsLeaveCheck && !settingsLeaveCheck(leaveSettings)) return;
  leaveSettings();
}

let pollTimer: ReturnType<typeof setInterval> | null = null;

function stopSignInPolling(): void {
  if (pollTimer) clearInterval(pollTimer);
  pollTimer = null;
}

/** Called by the account form after a failed sign-in or registration. */
export function noteSignInFailed(): void {
  if (get(signInGate)) signInFailed.set(true);
}

/**
 * The gate's way on while signing in fails: the dashboard, as when the service cannot be
 * reached (Account settings still offer signing in).
 */
export function continueWithoutAccount(): void {
  stopSignInPolling();
  signInGate.set(false);
  signInFailed.set(false);
  rootView.set("dashboard");
}

async function startSignInGate(): Promise<void> {
  let status;
  try {
    status = await api.get_sync_status();
  } catch {
    return; // a failed first status leaves the page ungated
  }
  currentAccount.set(status.account ?? null);
  if (status.linked) return;
  // Signing in is asked for only where it is possible: a service that cannot be reached
  // never locks the user out of the local library (Account settings still offer it).
  let reachable = false;
  try {
    reachable = (await api.account_service_reachable()) === true;
  } catch {
    reachable = false;
  }
  if (!reachable) return;
  signInGate.set(true);
  rootView.set("settings");
  showToast(`Sign in is required before using ${PRODUCT_NAME}.`, "info", 5000);
  let polling = false;
  pollTimer = setInterval(async () => {
    if (polling) return;
    polling = true;
    try {
      const next = await api.get_sync_status();
      if (next.linked && get(signInGate)) {
        currentAccount.set(next.account ?? null);
        signInGate.set(false);
        if (get(rootView) === "settings") rootView.set("dashboard");
        stopSignInPolling();
        showToast("Signed in successfully. Dashboard unlocked.", "success", 3000);
      }
    } catch {
      // a failed poll is ignored; the next one tries again
    } finally {
      polling = false;
    }
  }, SIGN_IN_POLL_MS);
}

/** Runs once when App mounts; answers the teardown. */
export async function startApp(): Promise<() => void> {
  showOnboarding.set(!firstRunDone());
  const stopClose = api.onCloseRequested(() => {
    if (get(captureStatus) === "recording") {
      showToast("Recording continues in background. Click tray icon to return.", "info", 5000);
    }
  });
  const teardown = () => {
    stopProcessingProgress();
    stopAutoRecordingEvents();
    stopSignInPolling();
    stopClose();
  };
  void loadMeetings();
  void loadResumableMeetings();
  await loadSettings();
  listenProcessingProgress();
  listenAutoRecordingEvents();
  // After the subscription: a recording that starts meanwhile is told by its event.
  void showRunningRecording();
  void initUpdates();
  await startSignInGate();
  return teardown;
}

/** Window-wide shortcuts of App; answers whether the key was handled. */
export function handleAppKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "preventDefault">): boolean {
  if (e.ctrlKey && e.key === "r") {
    e.preventDefault();
    void toggleRecording();
    return true;
  }
  if (e.ctrlKey && e.key === ",") {
    e.preventDefault();
    if (get(rootView) === "dashboard") rootView.set("settings");
    return true;
  }
  if (e.key === "Escape" && get(rootView) === "settings" && !get(signInGate)) {
    closeSettings();
    return true;
  }
  return false;
}
