// Application updates through the shell's updater, and the portable edition's flag.
import { get, writable } from "svelte/store";
import * as api from "../lib/api";
import type { UpdateInfo } from "../lib/types";

export const FIRST_CHECK_DELAY_MS = 5000;

/** "not-installed": this copy runs from a folder that is no installation (its build).
 *  "package-managed": the system's package manager installed this copy and brings its updates. */
export type UpdateStatus =
  | "idle"
  | "checking"
  | "downloading"
  | "ready"
  | "error"
  | "not-installed"
  | "package-managed";

export const updateInfo = writable<UpdateInfo | null>(null);
export const updateStatus = writable<UpdateStatus>("idle");
export const updateProgress = writable(0);
export const updateTotalBytes = writable(0);
export const updateError = writable("");
export const updateCheckedOnce = writable(false);
/** The folder this copy runs from while it is no installation (status "not-installed"). */
export const runFolder = writable<string | null>(null);
export const isPortableMode = writable(false);
/** The data folder the back end uses, once get_app_mode has answered. */
export const dataDir = writable<string | null>(null);
/** The application's version, once the shell has answered; "" until then. */
export const appVersion = writable("");

let initialised = false;
// The number of the newest check: only its answer is taken, so an older check answering
// late never overwrites what a newer one found.
let latestCheck = 0;

// The updater's answer for a copy that is no installation: it asks no server, since only
// an installed copy can put an update in place.
const NOT_INSTALLED = /^(?:Update check failed: )?(.+) is not an installed copy of /;
// The updater's answer for a copy the package manager owns: it asks no server either.
const PACKAGE_MANAGED = /^(?:Update check failed: )?(.+) was installed by the system's package manager/;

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
    const text = messageOf(e, "Update check failed");
    const notInstalled = NOT_INSTALLED.exec(text);
    if (notInstalled) {
      // Not a failure: this copy is not one that updates, which the card tells as such.
      runFolder.set(notInstalled[1]);
      updateStatus.set("not-installed");
      return;
    }
    const packaged = PACKAGE_MANAGED.exec(text);
    if (packaged) {
      // Information, not a failure: the package manager updates this copy.
      runFolder.set(packaged[1]);
      updateStatus.set("package-managed");
      return;
    }
    updateStatus.set("error");
    updateError.set(text);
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
