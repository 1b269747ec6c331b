// The linked account as the page learnt it at start (or through the sign-in polling).
import { derived, writable } from "svelte/store";
import type { CloudAccount } from "../lib/types";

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
