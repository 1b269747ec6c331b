// Native file dialogs through the shell's dialog operations ("plugin:dialog|open"/"save").
import { invoke } from "../transport";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  title?: string;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
  title?: string;
}

/** A chosen path, or null when the user cancelled. */
function pathOf(answer: unknown): string | null {
  if (typeof answer === "string") return answer;
  if (answer && typeof answer === "object" && "path" in answer) {
    const path = (answer as { path: unknown }).path;
    return typeof path === "string" ? path : null;
  }
  return null;
}

export async function open(options: OpenDialogOptions): Promise<string | null> {
  return pathOf(await invoke("plugin:dialog|open", { options }));
}

export async function save(options: SaveDialogOptions): Promise<string | null> {
  return pathOf(await invoke("plugin:dialog|save", { options }));
}
