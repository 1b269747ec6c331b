// Toasts: short outcome messages at the bottom right, at most three at a time.
import { writable } from "svelte/store";

export type ToastType = "success" | "error" | "info" | "warning";

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
  timeout: number;
}

export const MAX_TOASTS = 3;

export const toasts = writable<Toast[]>([]);

export function randomId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `t-${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

/** Shows a toast; with a timeout above 0 it goes away by itself after that many ms. */
export function showToast(message: string, type: ToastType = "info", timeout = 3000): string {
  const toast: Toast = { id: randomId(), message, type, timeout };
  toasts.update((list) => {
    const next = [...list, toast];
    return next.length > MAX_TOASTS ? next.slice(next.length - MAX_TOASTS) : next;
  });
  if (timeout > 0) setTimeout(() => dismissToast(toast.id), timeout);
  return toast.id;
}

export function dismissToast(id: string): void {
  toasts.update((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
}
