// Opens an address in the desktop's default browser ("plugin:shell|open").
import { invoke } from "../transport";

export async function openUrl(path: string): Promise<void> {
  await invoke("plugin:shell|open", { path });
}
