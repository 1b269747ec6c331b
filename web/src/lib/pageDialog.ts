// The page's own file dialog, for a browser on a machine without a display: the back end
// cannot show a native one there and says so with NO_FILE_DIALOG; the dialog then lists
// folders through list_folder and answers a path, or null when the user cancels.
import { writable } from "svelte/store";
import { invoke } from "./transport";

/** The back end's answer to a dialog operation when no native dialog can be shown. */
export const NO_FILE_DIALOG = "No file dialog can be shown without a display";

export interface PageDialogFilter {
  name: string;
  extensions: string[];
}

export interface PageDialogRequest {
  mode: "open" | "save";
  title?: string;
  /** For "save": the proposed file name (or a full path). */
  defaultPath?: string;
  filters: PageDialogFilter[];
  resolve: (path: string | null) => void;
}

export interface FolderEntry {
  name: string;
  kind: "folder" | "file";
}

export interface FolderListing {
  path: string;
  parent: string | null;
  entries: FolderEntry[];
  /** Entries of a large folder beyond the ones answered. */
  more?: number;
}

/** The dialog on screen, if any. */
export const pageDialog = writable<PageDialogRequest | null>(null);

/** One folder's entries inside the home folder (null: the home folder itself). */
export function list_folder(path: string | null): Promise<FolderListing> {
  return invoke<FolderListing>("list_folder", { path });
}

/** Shows the page's dialog; answers the chosen path, or null when it was cancelled. */
export function askPageDialog(request: Omit<PageDialogRequest, "resolve">): Promise<string | null> {
  return new Promise((resolve) => {
    pageDialog.update((current) => {
      current?.resolve(null); // one dialog at a time: an older one counts as cancelled
      return {
        ...request,
        resolve: (path) => {
          pageDialog.set(null);
          resolve(path);
        },
      };
    });
  });
}

/** Whether a file name passes the filters (none, or "*", lets every file through). */
export function passesFilters(name: string, filters: PageDialogFilter[]): boolean {
  const exts = filters.flatMap((f) => f.extensions.map((e) => e.toLowerCase()));
  if (exts.length === 0 || exts.includes("*")) return true;
  const dot = name.lastIndexOf(".");
  return dot > 0 && exts.includes(name.slice(dot + 1).toLowerCase());
}

/** A folder and a name joined into one path. */
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? `${folder}${name}` : `${folder}/${name}`;
}
