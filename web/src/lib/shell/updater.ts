// The shell's updater: check for an update, then download and install it with progress.
//
// "plugin:updater|check" answers null or the update's metadata ({version, date, body, rid}).
// "plugin:updater|download_and_install" takes {rid, onEvent}, where onEvent names a progress
// channel; the shell reports on the event "updater://progress" with payloads
// {channel, event: "Started", data: {contentLength}}, {channel, event: "Progress", data:
// {chunkLength}} and {channel, event: "Finished"}, and answers once the install is done.
import { invoke, listen } from "../transport";

export interface UpdateMetadata {
  version: string;
  date?: string | null;
  body?: string | null;
  rid?: number | string | null;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: unknown };

export function check(): Promise<UpdateMetadata | null> {
  return invoke<UpdateMetadata | null>("plugin:updater|check", {});
}

export async function downloadAndInstall(update: UpdateMetadata, onEvent: (ev: DownloadEvent) => void): Promise<void> {
  const channel = `update-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  const stop = listen<{ channel?: string } & DownloadEvent>("updater://progress", (payload) => {
    if (payload && payload.channel === channel) onEvent(payload);
  });
  try {
    await invoke("plugin:updater|download_and_install", { rid: update.rid ?? null, onEvent: channel });
  } finally {
    stop();
  }
}
