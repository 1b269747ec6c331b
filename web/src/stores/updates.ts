// Application updates through the shell's updater, and the portable edition's flag.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import type { UpdateInfo } from "../lib/types";

export const FIRST_CHECK_DELAY_MS = 5000;

export type UpdateStatus = "idle" | "checking" | "downloading" | "ready" | "error";

export const updateInfo = writable<UpdateInfo | null>(null);
export const updateStatus = writable<UpdateStatus>("idle");
export const updateProgress = writable(0);
export const updateTotalBytes = writable(0);
export const updateError = writable("");
export const updateCheckedOnce = writable(false);
export const isPortableMode = writable(false);
/** The data folder the back end uses, once get_app_mode has answered. */
export const dataDir = writable<string | null>(null);
/** The application's version, once the shell has answered; "" until then. */
export const appVersion = writable("");

let initialised = false;
// The number of the newest check: only its answer is taken, so an older check answering
// late never overwrites what a newer one found.
let latestCheck = 0;

function messageOf(e: unknown, fallback: string): string {
  if (e instanceof Error && e.message) return e.message;
  if (typeof e === "string" && e) return e;
  return fallback;
}

/** Once per page: the application mode, then a silent check 5 s later (not portable). */
export async function initUpdates(): Promise<void> {
  if (initialised) return;
  initialised = true;
  let portable = false;
  try {
    const mode = await api.get_app_mode();
    portable = Boolean(mode.is_portable);
    dataDir.set(mode.data_dir ?? null);
  } catch {
    portable = false;
  }
  isPortableMode.set(portable);
  if (!portable) {
    setTimeout(() => {
      // Once the page has checked (the user asked, or an install began), the first check
      // could only bring back an older answer over a newer state.
      if (latestCheck === 0 && get(updateStatus) === "idle") void checkForUpdates();
    }, FIRST_CHECK_DELAY_MS);
  }
}

export async function loadAppVersion(): Promise<void> {
  try {
    appVersion.set(await api.getAppVersion());
  } catch {
    // the version stays unshown
  }
}

export async function checkForUpdates(): Promise<void> {
  if (get(isPortableMode)) {
    await api.openDownloadPage().catch(() => undefined);
    return;
  }
  // A check never undoes an install that is under way or done (the silent first check can
  // fire, or answer, after the user has started one).
  const status = get(updateStatus);
  if (status === "downloading" || status === "ready") return;
  const check = ++latestCheck;
  updateStatus.set("checking");
  updateError.set("");
  try {
    const info = await api.checkUpdate();
    if (check !== latestCheck) return;
    updateCheckedOnce.set(true);
    if (get(updateStatus) !== "checking") return;
    updateInfo.set(info);
    updateStatus.set("idle");
  } catch (e) {
    // A check that reached no server has learnt nothing: the card says it failed, never
    // that this is the latest version. The silent first check reports nowhere else.
    if (check !== latestCheck) return;
    if (get(updateStatus) !== "checking") return;
    updateStatus.set("error");
    updateError.set(messageOf(e, "Update check failed"));
  }
}

export async function installUpdate(): Promise<void> {
  updateStatus.set("downloading");
  updateProgress.set(0);
  updateTotalBytes.set(0);
  try {
    await api.downloadAndInstallUpdate((chunk, total) => {
      updateProgress.update((p) => p + chunk);
      if (total > 0) updateTotalBytes.set(total);
    });
    updateStatus.set("ready");
  } catch (e) {
    updateStatus.set("error");
    updateError.set(messageOf(e, "Update failed"));
  }
}

export async function restartApp(): Promise<void> {
  await api.relaunchApp().catch(() => undefined);
}

/** The download's share in whole percent; 0 while the size is unknown. */
export function updatePercent(progress: number, total: number): number {
  return total > 0 ? Math.round((progress / total) * 100) : 0;
}
