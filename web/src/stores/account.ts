// The linked account as the page learnt it at start (or through the sign-in polling), and
// the Account settings tab's sync state and actions.
import { derived, writable } from "svelte/store";
import * as api from "../lib/api";
import { errorText } from "../lib/api";
import type { CloudAccount, SyncStatus } from "../lib/types";

export const currentAccount = writable<CloudAccount | null>(null);

export interface AccountDisplay {
  name: string;
  picture: string | null;
  initial: string;
}

export function displayOf(account: CloudAccount | null): AccountDisplay {
  const trimmed = account?.name?.trim() ?? "";
  const name = trimmed === "" ? "there" : trimmed;
  return {
    name,
    picture: account?.picture ?? null,
    initial: name === "there" ? "?" : name.charAt(0).toUpperCase(),
  };
}

export const accountDisplay = derived(currentAccount, displayOf);

// --- the Account settings tab: the sync state, signing in and out, a manual sync ---------

export const syncStatus = writable<SyncStatus | null>(null);
export const syncStatusLoading = writable(true);
/** The last failure of the tab's reads and actions, "" when the last one went through. */
export const accountError = writable("");

/** The tab opens: nothing of its last visit shows while the state is read. */
export function enterAccount(): Promise<void> {
  syncStatus.set(null);
  accountError.set("");
  return readSyncStatus();
}

export async function readSyncStatus(): Promise<void> {
  syncStatusLoading.set(true);
  accountError.set("");
  try {
    syncStatus.set(await api.get_sync_status());
  } catch (e) {
    accountError.set(errorText(e));
  } finally {
    syncStatusLoading.set(false);
  }
}

/** Signs in to an account, or registers a new one; answers whether it worked. */
export async function signIn(mode: "login" | "register", email: string, password: string, name: string): Promise<boolean> {
  accountError.set("");
  try {
    if (mode === "register") await api.register_account(email, password, name);
    else await api.link_account(email, password);
  } catch (e) {
    accountError.set(errorText(e));
    return false;
  }
  await readSyncStatus();
  return true;
}

export async function syncNow(): Promise<void> {
  accountError.set("");
  try {
    await api.trigger_sync();
    await readSyncStatus();
  } catch (e) {
    accountError.set(errorText(e));
  }
}

export async function signOut(): Promise<void> {
  accountError.set("");
  try {
    await api.logout_account();
    await readSyncStatus();
  } catch (e) {
    accountError.set(errorText(e));
  }
}
