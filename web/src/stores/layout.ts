// Window width and the sidebars' collapse flags (the manual ones survive a reload).
import { derived, writable, type Writable } from "svelte/store";

export const LEFT_KEY = "tallywick.layout.leftSidebarManualCollapsed";
export const RIGHT_KEY = "tallywick.layout.rightSidebarManualCollapsed";
export const LEFT_AUTO_MAX_WIDTH = 900;
export const RIGHT_AUTO_MAX_WIDTH = 1080;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readFlag(key: string): boolean {
  try {
    return storage()?.getItem(key) === "true";
  } catch {
    return false;
  }
}

function persistedFlag(key: string): Writable<boolean> {
  const flag = writable(readFlag(key));
  // Written back on every change, and once at start with the value read.
  flag.subscribe((value) => {
    try {
      storage()?.setItem(key, value ? "true" : "false");
    } catch {
      // storage refused: the flag lives for this page only
    }
  });
  return flag;
}

export const windowWidth = writable(typeof window !== "undefined" && window.innerWidth ? window.innerWidth : 1280);
export const leftSidebarManualCollapsed = persistedFlag(LEFT_KEY);
export const rightSidebarManualCollapsed = persistedFlag(RIGHT_KEY);
export const leftSidebarAutoCollapsed = derived(windowWidth, (w) => w <= LEFT_AUTO_MAX_WIDTH);
export const rightSidebarAutoCollapsed = derived(windowWidth, (w) => w <= RIGHT_AUTO_MAX_WIDTH);
export const leftSidebarCollapsed = derived(
  [leftSidebarAutoCollapsed, leftSidebarManualCollapsed],
  ([auto, manual]) => auto || manual,
);
export const rightSidebarCollapsed = derived(
  [rightSidebarAutoCollapsed, rightSidebarManualCollapsed],
  ([auto, manual]) => auto || manual,
);

export function setWindowWidth(width: number): void {
  windowWidth.set(width);
}

export function toggleLeftSidebar(): void {
  leftSidebarManualCollapsed.update((v) => !v);
}

export function toggleRightSidebar(): void {
  rightSidebarManualCollapsed.update((v) => !v);
}
