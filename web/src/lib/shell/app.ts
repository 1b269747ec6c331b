// Application information from the shell ("plugin:app|version").
import { invoke } from "../transport";

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
