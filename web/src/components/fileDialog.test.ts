// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage } from "../test/page";
import { byText, cleanup, flushSync, render, typeInto } from "../test/render";

const NO_DIALOG = "No file dialog can be shown without a display";

const folders: Record<string, unknown> = {
  "/home/u": {
    path: "/home/u",
    parent: null,
    entries: [
      { name: "Music", kind: "folder" },
      { name: "notes.txt", kind: "file" },
      { name: "call.WAV", kind: "file" },
    ],
  },
  "/home/u/Music": { path: "/home/u/Music", parent: "/home/u", entries: [{ name: "set.flac", kind: "file" }] },
};

async function pageWithoutDisplay() {
  const page = await freshPage();
  page.transport.fail("plugin:dialog|open", NO_DIALOG).fail("plugin:dialog|save", NO_DIALOG);
  page.transport.on("list_folder", (args: { path: string | null }) => {
    const listing = folders[args.path ?? "/home/u"];
    if (args.path === "/home/u/notes.txt" || args.path === "/home/u/Music/set.flac") throw `${args.path} is not a folder`;
    if (!listing) throw `Cannot open the folder ${args.path}: No such file or directory`;
    return listing;
  });
  const root = await render("../components/FileDialog.svelte");
  return { page, root };
}

const entries = (root: HTMLElement) => [...root.querySelectorAll(".entry")].map((e) => e.textContent?.trim());
const pathField = (root: HTMLElement) => root.querySelector<HTMLInputElement>(".field input")!;

afterEach(cleanup);

describe("components: the page's own file dialog", () => {
  it("open: without a native dialog the page lists home, moves into a folder and answers the file picked", async () => {
    const { page, root } = await pageWithoutDisplay();
    const answer = page.api.openFileDialog([{ name: "Audio Files", extensions: ["wav", "flac"] }]);
    await settle();
    flushSync();
    expect(root.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Import an audio file");
    expect(page.transport.callsOf("list_folder")).toEqual([{ path: null }]);
    // the filter hides other files; folders always show, and case does not matter
    expect(entries(root)).toEqual(["Music", "call.WAV"]);
    byText(root, "button", "Music").click();
    await settle();
    flushSync();
    expect(entries(root)).toEqual(["↑ Parent folder", "set.flac"]);
    byText(root, "button", "set.flac").click();
    flushSync();
    expect(pathField(root).value).toBe("/home/u/Music/set.flac");
    byText(root, "button", "Open").click();
    await settle();
    expect(await answer).toBe("/home/u/Music/set.flac");
    flushSync();
    expect(root.querySelector('[role="dialog"]')).toBeNull();
  });

  it("save: proposes the file name in home, keeps it while moving, and Cancel answers null", async () => {
    const { page, root } = await pageWithoutDisplay();
    const saved = page.api.saveFileDialog("Weekly sync.md", [{ name: "Markdown", extensions: ["md"] }]);
    await settle();
    flushSync();
    expect(pathField(root).value).toBe("/home/u/Weekly sync.md");
    byText(root, "button", "Music").click();
    await settle();
    flushSync();
    expect(pathField(root).value).toBe("/home/u/Music/Weekly sync.md");
    byText(root, "button", "Save").click();
    await settle();
    expect(await saved).toBe("/home/u/Music/Weekly sync.md");

    const cancelled = page.api.saveFileDialog("x.md", []);
    await settle();
    flushSync();
    byText(root, "button", "Cancel").click();
    expect(await cancelled).toBeNull();
  });

  it.each([
    ["a file of the folder shown", "notes.txt", "/home/u/notes.txt"],
    ["a file typed in another folder", "/home/u/Music/set.flac", "/home/u/Music/set.flac"],
  ])("save: replacing %s is asked first; Cancel keeps the dialog, Replace answers the path", async (_, typed, path) => {
    const { page, root } = await pageWithoutDisplay();
    const saved = page.api.saveFileDialog("Weekly sync.md", []);
    await settle();
    flushSync();
    typeInto(pathField(root), typed.startsWith("/") ? typed : `/home/u/${typed}`);
    byText(root, "button", "Save").click();
    await settle();
    flushSync();
    const ask = root.querySelector('[role="alertdialog"]');
    expect(ask?.textContent).toContain(`A file named “${path.slice(path.lastIndexOf("/") + 1)}” already exists.`);
    byText(ask!, "button", "Cancel").click();
    flushSync();
    expect(root.querySelector('[role="alertdialog"]')).toBeNull();
    expect(root.querySelector('[role="dialog"]')).not.toBeNull();
    byText(root, "button", "Save").click();
    await settle();
    flushSync();
    byText(root, "button", "Replace").click();
    expect(await saved).toBe(path);
  });

  it("a large folder says how many entries are not shown", async () => {
    const { page, root } = await pageWithoutDisplay();
    page.transport.on("list_folder", () => ({ path: "/home/u", parent: null, entries: [{ name: "a.md", kind: "file" }], more: 41 }));
    void page.api.openFileDialog([]);
    await settle();
    flushSync();
    expect(root.querySelector(".more")?.textContent).toBe("41 more entries not shown: type the name");
  });

  it("a typed folder opens, a folder that cannot be listed says why; other dialog failures stay failures", async () => {
    const { page, root } = await pageWithoutDisplay();
    void page.api.openFileDialog([]);
    await settle();
    flushSync();
    typeInto(pathField(root), "/home/u/Music/");
    byText(root, "button", "Open").click();
    await settle();
    flushSync();
    expect(entries(root)).toEqual(["↑ Parent folder", "set.flac"]);
    typeInto(pathField(root), "/home/u/gone/");
    byText(root, "button", "Open").click();
    await settle();
    flushSync();
    expect(root.querySelector('[role="alert"]')?.textContent).toBe("Cannot open the folder /home/u/gone: No such file or directory");

    page.transport.fail("plugin:dialog|open", "the main thread did not answer");
    await expect(page.api.openFileDialog([])).rejects.toBe("the main thread did not answer");
  });
});
