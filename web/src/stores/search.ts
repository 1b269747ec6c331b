// Whether the quick search overlay is open.
import { writable } from "svelte/store";

export const searchOpen = writable(false);

export function openSearch(): void {
  searchOpen.set(true);
}
