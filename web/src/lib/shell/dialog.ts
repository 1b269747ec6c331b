// File dialogs through the shell's dialog operations ("plugin:dialog|open"/"save"): the
// desktop's own file chooser, or, where the back end can show none (a browser on a machine
// without a display), the page's own dialog.
import { askPageDialog, NO_FILE_DIALOG } from "../pageDialog";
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
  try {
    return pathOf(await invoke("plugin:dialog|open", { options }));
  } catch (e) {
    if (e !== NO_FILE_DIALOG) throw e;
    return askPageDialog({ mode: "open", title: options.title, filters: options.filters ?? [] });
  }
}

export async function save(options: SaveDialogOptions): Promise<string | null> {
  try {
    return pathOf(await invoke("plugin:dialog|save", { options }));
  } catch (e) {
    if (e !== NO_FILE_DIALOG) throw e;
    return askPageDialog({
      mode: "save",
      title: options.title,
      defaultPath: options.defaultPath,
      filters: options.filters ?? [],
    });
  }
}
