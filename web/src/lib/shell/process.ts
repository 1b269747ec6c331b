// Restarts the application ("plugin:process|restart").
import { invoke } from "../transport";

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
