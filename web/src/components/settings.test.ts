// @vitest-environment jsdom
import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addPasted, addTerm, promptOf, termCountText, termsOf } from "../lib/vocabulary";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";
import { byText, cleanup, flushSync, render, typeInto } from "../test/render";

let page: Page;
const stored = (extra: Record<string, unknown> = {}) => ({
  ...page.stores.defaultSettings,
  whisperBackend: "auto",
  localLlmModel: "phi4Mini",
  deviceId: "device-1",
  hfToken: null,
  ...extra,
});

beforeEach(async () => {
  page = await freshPage();
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  page.transport.on("get_auto_detect_status", false).on("plugin:app|version", "0.1.2").on("get_app_mode", { is_portable: false, data_dir: "/data/tw" });
  page.transport.on("available_models", [
    { id: "baseEn", name: "Base (English)", sizeMb: 141, downloaded: true },
    { id: "smallEn", name: "Small (English)", sizeMb: 181, downloaded: false },
    { id: "small", name: "Small", sizeMb: 181, downloaded: true },
    { id: "medium", name: "Medium", sizeMb: 514, downloaded: false },
    { id: "largeV3Turbo", name: "Large V3 Turbo", sizeMb: 547, downloaded: false },
  ]);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openSettings(settings = stored()) {
  page.transport.on("get_settings", settings).on("update_settings", null).on("toggle_auto_detect", (a) => a.enabled);
  await page.stores.loadSettings();
  const root = await render("../components/settings/SettingsView.svelte", { onBack: () => undefined });
  await settle();
  flushSync();
  return root;
}

async function tab(root: HTMLElement, name: string) {
  byText(root.querySelector("nav")!, "button", name).click();
  await settle();
  flushSync();
}

const text = (root: HTMLElement) => (root.textContent ?? "").replace(/\s+/g, " ");

describe("components: settings view", () => {
  it("saves the whole working copy, then switches the detector only when the choice differs", async () => {
    const root = await openSettings();
    await tab(root, "Recording");
    byText(root, "button", "Auto-detect meetings").click();
    flushSync();
    expect(get(page.stores.settings).autoDetectMeetings).toBe(false); // only the working copy changed
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    expect(page.transport.calls.filter((c) => ["update_settings", "toggle_auto_detect"].includes(c.command)).map((c) => c.command)).toEqual([
      "update_settings",
      "toggle_auto_detect",
    ]);
    const sent = page.transport.callsOf("update_settings")[0].settings as Record<string, unknown>;
    expect(Object.keys(sent)).toHaveLength(36);
    expect(sent).toMatchObject({ autoDetectMeetings: true, deviceId: "device-1", whisperBackend: "auto" });
    expect(page.transport.callsOf("toggle_auto_detect")).toEqual([{ enabled: true }]);
    expect(text(root)).toContain("✓ Saved");
    byText(root, "button", "✓ Saved").click();
    await settle();
    expect(page.transport.callsOf("toggle_auto_detect")).toHaveLength(1);
  });

  it("a save refused by the back end shows the text and still switches the detector", async () => {
    const root = await openSettings();
    page.transport.fail("update_settings", "Database error: database is locked");
    await tab(root, "Recording");
    byText(root, "button", "Auto-detect meetings").click();
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    expect(text(root)).toContain("Database error: database is locked");
    expect(text(root)).not.toContain("✓ Saved");
    expect(page.transport.callsOf("toggle_auto_detect")).toEqual([{ enabled: true }]);
  });

  it("the presets fill and clear the provider fields; deployments show only for an azure address", async () => {
    const root = await openSettings(stored({ summaryMode: "llm-cloud", useCustomProvider: true }));
    await tab(root, "AI Summary");
    byText(root, "button", "Groq9x cheaper").click();
    flushSync();
    expect((root.querySelector("#stt-model") as HTMLInputElement).value).toBe("whisper-large-v3-turbo");
    expect((root.querySelector("#api-endpoint") as HTMLInputElement).value).toBe("https://api.groq.com/openai/v1");
    expect(root.querySelector('[aria-label="Enable speaker diarization"]')).toBeNull();
    byText(root, "button", "OpenAI").click();
    flushSync();
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({
      openaiEndpoint: null,
      cloudTranscriptionModel: null,
      cloudChatModel: null,
      azureWhisperDeployment: null,
      azureChatDeployment: null,
    });
    typeInto(root.querySelector("#api-endpoint") as HTMLInputElement, "https://x.Azure.com");
    expect(root.querySelector("#az-whisper")).toBeNull();
    typeInto(root.querySelector("#api-endpoint") as HTMLInputElement, "https://x.openai.azure.com");
    expect(root.querySelector("#az-whisper")).not.toBeNull();
  });

  it("model cards: advanced ones open for an advanced model in use; unknown ids are hidden; a card selects without downloading", async () => {
    page.transport.on("available_models", [
      { id: "baseEn", name: "Base (English)", sizeMb: 141, downloaded: true },
      { id: "smallEn", name: "Small (English)", sizeMb: 181, downloaded: false },
      { id: "small", name: "Small", sizeMb: 181, downloaded: true },
      { id: "medium", name: "Medium", sizeMb: 514, downloaded: false },
      { id: "largeV3Turbo", name: "Large V3 Turbo", sizeMb: 547, downloaded: true },
    ]);
    const root = await openSettings(stored({ whisperModel: "small" }));
    const ids = [...root.querySelectorAll("[data-model-id]")].map((e) => e.getAttribute("data-model-id"));
    expect(ids).toEqual(["smallEn", "small", "medium", "largeV3Turbo"]);
    expect(root.querySelector('[data-model-id="largeV3Turbo"] .choose')?.getAttribute("aria-pressed")).toBe("true");
    (root.querySelector('[data-model-id="smallEn"]') as HTMLElement).click();
    flushSync();
    expect(page.transport.callsOf("download_model")).toEqual([]);
    expect(text(root.querySelector('[data-model-id="small"]')!)).toContain("✓ Downloaded");
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({ whisperModel: "smallEn" });
  });

  it("Enter or Space on a card's Download chooses no model, so leaving asks nothing; on the card itself it chooses", async () => {
    const root = await openSettings(stored({ whisperModel: "small" }));
    const card = root.querySelector('[data-model-id="smallEn"]') as HTMLElement;
    const key = (el: HTMLElement, k: string) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    for (const k of ["Enter", " "]) key(byText(card, "button", "Download"), k);
    flushSync();
    page.stores.closeSettings();
    flushSync();
    expect(text(root)).not.toContain("Unsaved changes");
    // The card's own choice is a button: its press (what Enter and Space give) chooses.
    (card.querySelector(".choose") as HTMLElement).click();
    flushSync();
    page.stores.closeSettings();
    flushSync();
    expect(text(root)).toContain("Unsaved changes");
  });

  // The mark and the badge follow what processing takes for the language setting
  // (the English-only model for English only), not the stored choice it never reads.
  it("marks the model processing will use and recommends the language's model", async () => {
    const root = await openSettings(stored({ whisperModel: "small", languageMode: "english-only" }));
    const pressed = () => [...root.querySelectorAll('[aria-pressed="true"]')].map((e) => e.closest("[data-model-id]")?.getAttribute("data-model-id"));
    const badge = (id: string) => text(root.querySelector(`[data-model-id="${id}"]`)!).includes("Recommended");
    // Small (English) is not downloaded: processing falls back to Small.
    expect(pressed()).toEqual(["small"]);
    expect([badge("smallEn"), badge("small")]).toEqual([true, false]);
    expect(text(root.querySelector('[data-testid="model-in-use"]')!)).toContain("Processing uses Small, since the model for this language (Small (English)) is not downloaded");
    const language = root.querySelector("#language-mode") as HTMLSelectElement;
    language.value = "multilingual";
    language.dispatchEvent(new Event("change"));
    flushSync();
    expect(pressed()).toEqual(["small"]);
    expect([badge("smallEn"), badge("small")]).toEqual([false, true]);
    expect(text(root.querySelector('[data-testid="model-in-use"]')!)).toBe("Processing uses Small.");
  });

  it("a model that is downloading shows its progress again after the tab is left, and is not started twice", async () => {
    let finish: () => void = () => undefined;
    page.transport.on("download_model", () => new Promise<null>((r) => (finish = () => r(null))));
    const root = await openSettings();
    const card = () => root.querySelector('[data-model-id="smallEn"]') as HTMLElement;
    byText(card(), "button", "Download").click();
    await settle();
    page.transport.emit("model-download-progress", { modelId: "other", downloadedBytes: 1, totalBytes: 4, percent: 25 });
    flushSync();
    expect(text(card())).toContain("25%");
    await tab(root, "Recording");
    page.transport.emit("model-download-progress", { modelId: "smallEn", downloadedBytes: 2, totalBytes: 4, percent: 50 });
    await tab(root, "Transcription");
    expect(text(card())).toContain("50%");
    expect(card().querySelector(".status button")).toBeNull(); // no second Download button
    await page.stores.startModelDownload("whisper", "smallEn");
    expect(page.transport.callsOf("download_model")).toEqual([{ modelId: "smallEn" }]);
    page.transport.on("available_models", [{ id: "smallEn", name: "Small (English)", sizeMb: 181, downloaded: true }]);
    finish();
    await settle();
    flushSync();
    expect(text(card())).toContain("✓ Downloaded");
  });

  it("a failed download explains itself with the host and this machine's models folder", async () => {
    page.transport.fail("download_model", "Network error: connection refused");
    const root = await openSettings();
    byText(root.querySelector('[data-model-id="smallEn"]')!, "button", "Download").click();
    await settle();
    flushSync();
    const t = text(root);
    expect(t).toContain("Download failed: Network error: connection refused");
    expect(t).toContain("ask IT to allow huggingface.co");
    expect(t).toContain("/data/tw/models/");
    expect(t).not.toContain("%APPDATA%");
    // The file placed by hand: once the card shows it, the failure is over.
    page.transport.on("available_models", [{ id: "smallEn", name: "Small (English)", sizeMb: 181, downloaded: true }]);
    await page.stores.readModelCatalogue("whisper");
    flushSync();
    expect(text(root)).toContain("✓ Downloaded");
    expect(text(root)).not.toContain("Download failed");
  });

  it("the high-accuracy block shows a failed status check with a retry, never as ready", async () => {
    page.transport.on("available_llm_models", []).on("diarization_model_status", []);
    page.transport.fail("check_whisperx_status", "poisoned lock: another task failed inside");
    const root = await openSettings(stored({ enableWhisperx: true, enableLocalDiarization: true }));
    await tab(root, "AI Summary");
    expect(text(root)).toContain("Could not check the high-accuracy engine: poisoned lock");
    expect(text(root)).not.toContain("are ready");
    page.transport.on("check_whisperx_status", { sidecarInstalled: true, modelsInstalled: true, hfTokenSet: false, ready: true });
    byText(root, "button", "Retry").click();
    await settle();
    flushSync();
    expect(text(root)).toContain("High-accuracy speaker labels are ready.");
    expect(text(root)).toContain("Set Up (one-time, ~30 MB)"); // empty diarisation status
  });

  it("a stored token ticks the consent; Download sends no token", async () => {
    page.transport.on("available_llm_models", []).on("diarization_model_status", []).on("download_whisperx", null);
    page.transport.on("check_whisperx_status", { sidecarInstalled: false, modelsInstalled: false, hfTokenSet: true, ready: false });
    const root = await openSettings(stored({ enableWhisperx: true }));
    await tab(root, "AI Summary");
    expect((root.querySelector('input[type="checkbox"]') as HTMLInputElement).checked).toBe(true);
    expect(byText(root, "button", "Save Token & Install").hasAttribute("disabled")).toBe(true);
    expect(text(root)).toContain("Speaker models — ready ✓");
    byText(root, "button", "Download (~750 MB) - Takes a few minutes").click();
    await settle();
    expect(page.transport.callsOf("download_whisperx")).toEqual([{ hfToken: null }]);
  });

  it("after the installation stored a token, the next save sends that token and keeps other edits", async () => {
    page.transport.on("available_llm_models", []).on("diarization_model_status", []);
    page.transport.on("check_whisperx_status", { sidecarInstalled: false, modelsInstalled: false, hfTokenSet: false, ready: false });
    const root = await openSettings(stored({ enableWhisperx: true, hfToken: "hf_old" }));
    await tab(root, "AI Summary");
    [...root.querySelectorAll<HTMLElement>(".choice")].find((b) => b.textContent?.includes("Engineering"))!.click(); // an unsaved edit
    (root.querySelector('input[type="checkbox"]') as HTMLInputElement).click();
    flushSync();
    typeInto(root.querySelector('[aria-label="Model hub token"]') as HTMLInputElement, "  hf_new  ");
    page.transport.on("download_whisperx", () => {
      page.transport.on("get_settings", stored({ enableWhisperx: true, hfToken: "hf_new" }));
      return null;
    });
    byText(root, "button", "Save Token & Install").click();
    await settle(30);
    flushSync();
    expect(page.transport.callsOf("download_whisperx")).toEqual([{ hfToken: "hf_new" }]);
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({ hfToken: "hf_new", persona: "engineering" });
  });

  it("shows the installation's stage, sizes in MiB and percent", async () => {
    page.transport.on("available_llm_models", []).on("diarization_model_status", []);
    page.transport.on("check_whisperx_status", { sidecarInstalled: false, modelsInstalled: false, hfTokenSet: false, ready: false });
    page.transport.on("download_whisperx", () => new Promise(() => undefined));
    const root = await openSettings(stored({ enableWhisperx: true }));
    await tab(root, "AI Summary");
    byText(root, "button", "Download (~750 MB) - Takes a few minutes").click();
    await settle();
    flushSync();
    expect(text(root)).toContain("Preparing download...");
    expect(root.querySelector('[aria-label="Enable speaker identification"]')?.hasAttribute("disabled")).toBe(true);
    page.transport.emit("whisperx-download-progress", {
      stage: "models",
      stageNumber: 2,
      totalStages: 3,
      downloadedBytes: 50 * 1048576,
      totalBytes: 100 * 1048576,
      percent: 50,
      message: "Downloading speaker models",
    });
    flushSync();
    expect(text(root)).toContain("Step 2 of 3");
    expect(text(root)).toContain("50 MB / 100 MB · 50%");
  });
});

describe("components: settings working copy, tabs and controls", () => {
  it("shows \"Loading settings…\" while the load runs, then the loaded values", async () => {
    let answer: (v: unknown) => void = () => undefined;
    page.transport.on("get_settings", () => new Promise((r) => (answer = r))).on("available_models", []);
    const loading = page.stores.loadSettings();
    const root = await render("../components/settings/SettingsView.svelte", { onBack: () => undefined });
    await settle();
    flushSync();
    expect(text(root)).toContain("Loading settings…");
    expect(root.querySelector("nav")).toBeNull();
    answer(stored({ languageMode: "multilingual" }));
    await loading;
    await settle();
    flushSync();
    expect(text(root)).not.toContain("Loading settings…");
    expect((root.querySelector("#language-mode") as HTMLSelectElement).value).toBe("multilingual");
  });

  it("edits that are not saved never reach the store or the back end, and a new view starts from the store", async () => {
    const root = await openSettings();
    await tab(root, "Storage");
    byText(root, "button", "Auto-delete audio").click();
    typeInto(root.querySelector("#http-proxy") as HTMLInputElement, "http://proxy:3128");
    flushSync();
    cleanup();
    expect(get(page.stores.settings)).toMatchObject({ autoDeleteAudio: false, httpProxy: null });
    expect(page.transport.callsOf("update_settings")).toEqual([]);
    const again = await render("../components/settings/SettingsView.svelte", { onBack: () => undefined });
    await settle();
    flushSync();
    expect(again.querySelector('nav [aria-current="page"]')?.textContent?.trim()).toBe("Transcription");
    expect((again.querySelector("#http-proxy") as HTMLInputElement).value).toBe("");
  });

  it("the Network card and the save bar show under every tab; an emptied proxy field is saved as empty text", async () => {
    page.transport.on("list_speakers", []).on("list_meetings", []).on("get_sync_status", { linked: false, account: null, lastSync: null, pendingCount: 0, syncing: false, lastError: null, sessionRevoked: false });
    const root = await openSettings(stored({ httpProxy: "http://old:8080" }));
    for (const name of ["Speakers", "Account", "Updates", "Recording"]) {
      await tab(root, name);
      expect(root.querySelector("nav")!.querySelector('[aria-current="page"]')?.textContent?.trim()).toBe(name);
      expect(text(root)).toContain("HTTP Proxy Override");
      expect(byText(root, "button", "Save Settings")).toBeTruthy();
    }
    typeInto(root.querySelector("#http-proxy") as HTMLInputElement, "");
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({ httpProxy: "" });
  });

  it("saving: the six provider texts go trimmed or null, the copy takes the saved record, Saved goes after 2 s", async () => {
    const root = await openSettings(stored({ summaryMode: "llm-cloud", useCustomProvider: true }));
    await tab(root, "AI Summary");
    typeInto(root.querySelector("#api-key") as HTMLInputElement, "  sk-abcdefghijklmnopqrstuvwxyz  ");
    typeInto(root.querySelector("#chat-model") as HTMLInputElement, "   ");
    vi.useFakeTimers();
    byText(root, "button", "Save Settings").click();
    flushSync();
    // A second press while saving does nothing; the button stays focusable, so the focus stays on it.
    expect(byText(root, "button", "Saving…").getAttribute("aria-disabled")).toBe("true");
    await settle();
    flushSync();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({
      openaiApiKey: "sk-abcdefghijklmnopqrstuvwxyz",
      cloudChatModel: null,
    });
    expect((root.querySelector("#api-key") as HTMLInputElement).value).toBe("sk-abcdefghijklmnopqrstuvwxyz");
    expect(get(page.stores.toasts).map((t) => t.message)).toContain("Settings saved");
    expect(text(root)).toContain("✓ Saved");
    vi.advanceTimersByTime(2000);
    flushSync();
    expect(text(root)).toContain("Save Settings");
    expect(page.transport.callsOf("toggle_auto_detect")).toEqual([]);
  });

  it("a detector switch that fails shows its text as an error toast and is tried again by the next save", async () => {
    const root = await openSettings();
    page.transport.fail("toggle_auto_detect", "Meeting detector failed to start");
    await tab(root, "Recording");
    byText(root, "button", "Auto-detect meetings").click();
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    const toast = get(page.stores.toasts).find((t) => t.message === "Meeting detector failed to start");
    expect(toast?.type).toBe("error");
    expect(get(page.stores.autoDetectEnabled)).toBe(false);
    page.transport.on("toggle_auto_detect", (a) => a.enabled);
    byText(root, "button", "✓ Saved").click();
    await settle();
    expect(page.transport.callsOf("toggle_auto_detect")).toEqual([{ enabled: true }, { enabled: true }]);
    expect(get(page.stores.toasts).map((t) => t.message)).toContain("Meeting auto-detection enabled");
  });

  it("clearing the retention field sends nothing and says at the field what to type", async () => {
    const root = await openSettings();
    await tab(root, "Storage");
    typeInto(root.querySelector("#retention") as HTMLInputElement, "");
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    expect(page.transport.callsOf("update_settings")).toEqual([]);
    expect(root.querySelector('[role="alert"]')).toBeNull();
    expect(root.querySelector("#retention-problem")?.textContent).toBe("Enter a whole number of days from 1 to 365.");
    expect((root.querySelector("#retention") as HTMLInputElement).value).toBe(""); // the edit stays
    expect(get(page.stores.toasts).map((t) => t.message)).not.toContain("Settings saved");
  });

  it("recording tab: the action choice and its box follow the switch; the slider dims with trimming off", async () => {
    const root = await openSettings(stored({ autoDetectMeetings: false, enableVad: false, vadThreshold: 0.35 }));
    await tab(root, "Recording");
    expect(root.querySelector('[aria-label="Auto-detect action"]')).toBeNull();
    byText(root, "button", "Auto-detect meetings").click();
    flushSync();
    expect(text(root)).toContain("Recording starts after confirmation, then stops 60s after the meeting ends.");
    byText(root, "button", "Ask before recording").click();
    flushSync();
    expect(text(root)).toContain("Tallywick will ask before recording.");
    expect(root.querySelector("#vad-threshold")!.closest(".dimmed")).not.toBeNull();
    expect(text(root)).toContain("0.35");
    byText(root, "button", "Skip silent sections").click();
    flushSync();
    expect(root.querySelector("#vad-threshold")!.closest(".dimmed")).toBeNull();
  });

  it("expected speakers: 7 from the back end selects nothing; Auto stores null and a number stores the number", async () => {
    const root = await openSettings(stored({ expectedSpeakers: 7 }));
    await tab(root, "Recording");
    const select = root.querySelector("#expected-speakers") as HTMLSelectElement;
    expect(select.selectedIndex).toBe(-1);
    select.value = "4";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    select.value = "";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({ expectedSpeakers: null });
    select.value = "10";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    byText(root, "button", "✓ Saved").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[1].settings).toMatchObject({ expectedSpeakers: 10 });
  });

  it("the statistics grid follows the working copy's analytics switch at once; a failed read hides it", async () => {
    page.transport.on("get_telemetry_stats", { totalLaunches: 12, totalMeetings: 3, totalTranscriptions: 2, totalRecaps: 1, daysActive: 5 });
    const root = await openSettings();
    await tab(root, "Storage");
    expect(root.querySelector(".stats")).toBeNull();
    byText(root, "button", "Enable usage analytics").click();
    flushSync();
    const cells = [...root.querySelectorAll(".stat")].map((c) => [c.querySelector(".stat-value")?.textContent, c.querySelector(".stat-label")?.textContent]);
    expect(cells).toEqual([
      ["12", "App Launches"],
      ["3", "Meetings"],
      ["2", "Transcriptions"],
      ["1", "Recaps"],
      ["5", "Days Active"],
    ]);
    page.transport.fail("get_telemetry_stats", "Database error: locked");
    await tab(root, "Recording");
    await tab(root, "Storage");
    expect(root.querySelector(".stats")).toBeNull();
    expect(page.transport.callsOf("get_telemetry_stats")).toHaveLength(2);
  });
});

describe("components: custom vocabulary chips", () => {
  async function vocabulary(prompt: string | null) {
    const root = await openSettings(stored({ whisperPrompt: prompt }));
    const input = root.querySelector(".chip-input") as HTMLInputElement;
    const chips = () => [...root.querySelectorAll(".chip")].map((c) => c.firstChild?.textContent?.trim());
    const key = (k: string) => {
      const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true });
      input.dispatchEvent(e);
      flushSync();
      return e.defaultPrevented;
    };
    const save = async () => {
      byText(root, "button", root.textContent?.includes("✓ Saved") ? "✓ Saved" : "Save Settings").click();
      await settle();
      const calls = page.transport.callsOf("update_settings");
      return (calls[calls.length - 1].settings as Record<string, unknown>).whisperPrompt;
    };
    return { root, input, chips, key, save };
  }

  it("Enter and \",\" add trimmed terms once each; Backspace on an empty input removes the last; the count follows", async () => {
    const v = await vocabulary(null);
    expect(v.input.placeholder).toBe("e.g. Brindlecorp, Corvath, Entra ID, KMS...");
    typeInto(v.input, "  Corvath ");
    expect(v.key("Enter")).toBe(true);
    typeInto(v.input, "KMS");
    expect(v.key(",")).toBe(true);
    typeInto(v.input, "KMS");
    v.key("Enter");
    typeInto(v.input, "kms");
    v.key("Enter");
    expect(v.chips()).toEqual(["Corvath", "KMS", "kms"]);
    expect(v.input.value).toBe("");
    expect(v.input.placeholder).toBe("Add more...");
    expect(text(v.root)).toContain("3 terms configured");
    v.key("Backspace");
    expect(v.chips()).toEqual(["Corvath", "KMS"]);
    expect(await v.save()).toBe("Corvath, KMS");
  });

  it("a paste adds each new piece once in order; leaving the input adds its text; removing the last chip gives null", async () => {
    const v = await vocabulary("Entra ID");
    const paste = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(paste, "clipboardData", { value: { getData: () => "Brindlecorp, ,Entra ID,Corvath,Brindlecorp" } });
    v.input.dispatchEvent(paste);
    flushSync();
    expect(paste.defaultPrevented).toBe(true);
    expect(v.chips()).toEqual(["Entra ID", "Brindlecorp", "Corvath"]);
    typeInto(v.input, "Zed");
    v.input.dispatchEvent(new FocusEvent("blur"));
    flushSync();
    expect(v.chips()).toEqual(["Entra ID", "Brindlecorp", "Corvath", "Zed"]);
    expect(await v.save()).toBe("Entra ID, Brindlecorp, Corvath, Zed");
    for (const t of ["Zed", "Corvath", "Brindlecorp", "Entra ID"]) {
      byText(v.root, "button", `Remove ${t}`).click();
      flushSync();
    }
    expect(text(v.root)).not.toContain("configured");
    expect(await v.save()).toBeNull();
  });

  it("a stored prompt without spaces goes back unchanged unless edited; a stored repeated term shows twice and each chip removes only itself", async () => {
    const plain = await vocabulary("a,b,c");
    expect(plain.chips()).toEqual(["a", "b", "c"]);
    expect(await plain.save()).toBe("a,b,c");
    cleanup();
    const twice = await vocabulary("KMS, KMS, Zed");
    expect(twice.chips()).toEqual(["KMS", "KMS", "Zed"]);
    twice.root.querySelectorAll<HTMLElement>(".chip .remove")[1].click();
    flushSync();
    expect(twice.chips()).toEqual(["KMS", "Zed"]);
  });

  it("a click in the box focuses the input, except on a remove button", async () => {
    const v = await vocabulary("KMS");
    (v.root.querySelector(".chips") as HTMLElement).click();
    expect(document.activeElement).toBe(v.input);
    v.input.blur();
    byText(v.root, "button", "Remove KMS").click();
    expect(document.activeElement).not.toBe(v.input);
  });
});

describe("components: model and engine blocks", () => {
  const idle = { sidecarInstalled: false, modelsInstalled: false, hfTokenSet: false, ready: false };

  it("local models: cards in catalogue order with their fixed texts; a download shows its percent and a failure its text", async () => {
    let fail: (e: string) => void = () => undefined;
    page.transport
      .on("available_llm_models", [
        { id: "gemma3_1b", name: "Gemma 3 1B", sizeMb: 700, downloaded: true },
        { id: "phi4Mini", name: "Phi-4 Mini", sizeMb: 2300, downloaded: false },
        { id: "other", name: "Other", sizeMb: 1000, downloaded: false },
      ])
      .on("diarization_model_status", [])
      .on("check_whisperx_status", idle)
      .on("download_llm_model", () => new Promise((_, reject) => (fail = reject)));
    const root = await openSettings(stored({ summaryMode: "llm-local", localLlmModel: "gemma3_1b" }));
    await tab(root, "AI Summary");
    const cards = [...root.querySelectorAll<HTMLElement>("[data-model-id]")];
    expect(cards.map((c) => c.dataset.modelId)).toEqual(["gemma3_1b", "phi4Mini", "other"]);
    expect(text(cards[1])).toContain("Phi-4 Mini Recommended");
    expect(text(cards[1])).toContain("2.3 GB · Best quality · Needs 8 GB+ RAM");
    expect(text(cards[1])).toContain("~2.3 GB download");
    expect(text(cards[2])).toContain("1.0 GB ·");
    expect(text(cards[0])).toContain("✓ Downloaded");
    byText(cards[1], "button", "Download").click();
    await settle();
    expect(cards[1].querySelector(".choose")!.getAttribute("aria-pressed")).toBe("false"); // the download does not select the card
    page.transport.emit("llm-model-download-progress", { modelId: "phi4Mini", downloadedBytes: 40, totalBytes: 100, percent: 40 });
    flushSync();
    expect(text(cards[1])).toContain("40%");
    expect((cards[1].querySelector(".fill") as HTMLElement).style.width).toBe("40%");
    fail("Download failed: HTTP 404");
    await settle();
    flushSync();
    expect(text(root.querySelector(".error-box")!)).toBe("Download failed: HTTP 404");
    expect(byText(cards[1], "button", "Download")).toBeTruthy();
    // The card's choice is a button of its own: its press (a click, as Space and Enter give) chooses.
    (cards[1].querySelector(".choose") as HTMLElement).click();
    flushSync();
    expect(cards[1].querySelector(".choose")!.getAttribute("aria-pressed")).toBe("true");
  });

  it("a speech-model catalogue without the advanced models shows no toggle; the toggle opens and closes them", async () => {
    page.transport.on("available_models", [{ id: "small", name: "Small", sizeMb: 466, downloaded: false }]);
    const root = await openSettings();
    expect(text(root)).not.toContain("Advanced models");
    cleanup();
    page.transport.on("available_models", [
      { id: "small", name: "Small", sizeMb: 466, downloaded: false },
      { id: "medium", name: "Medium", sizeMb: 1500, downloaded: false },
    ]);
    const again = await openSettings();
    expect(again.querySelector('[data-model-id="medium"]')).toBeNull();
    byText(again, "button", "› Advanced models — for machines with dedicated GPUs").click();
    flushSync();
    expect(text(again.querySelector('[data-model-id="medium"]')!)).toContain("⚠ May be slow on older laptops");
    expect(text(again.querySelector('[data-model-id="small"]')!)).toContain("466 MB · Multilingual · Good accuracy ~1 min download");
  });

  it("speaker labels: a failed status offers the set-up, which shows its percent, then ready; a failure shows its text", async () => {
    let finish: (ok: boolean) => void = () => undefined;
    page.transport
      .on("available_llm_models", [])
      .on("check_whisperx_status", idle)
      .fail("diarization_model_status", "Database error: locked")
      .on("download_diarization_models", () => new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve(null) : reject("Failed to extract archive")))));
    const root = await openSettings(stored({ enableLocalDiarization: true }));
    await tab(root, "AI Summary");
    byText(root, "button", "Set Up (one-time, ~30 MB)").click();
    await settle();
    page.transport.emit("diar-model-download-progress", { modelId: "segmentation", downloadedBytes: 3, totalBytes: 10, percent: 30 });
    flushSync();
    expect(byText(root, "button", "Setting up… 30%").hasAttribute("disabled")).toBe(true);
    finish(false);
    await settle();
    flushSync();
    expect(text(root)).toContain("Failed to extract archive");
    // Offline, the files and folders to place by hand are named, as for the speech models.
    expect(text(root)).toContain("ask IT to allow github.com");
    expect(text(root)).toContain("embedding.onnx and segmentation.onnx in the folder /data/tw/models/diarization/");
    expect(text(root)).toContain("sherpa-onnx-offline-speaker-diarization with its libraries in the folder /data/tw/bin/");
    expect(byText(root, "button", "Set Up (one-time, ~30 MB)").hasAttribute("disabled")).toBe(false);
    page.transport.on("diarization_model_status", [
      { id: "segmentation", name: "Segmentation", sizeMb: 6, downloaded: true },
      { id: "embedding", name: "Embedding", sizeMb: 25, downloaded: true },
    ]);
    byText(root, "button", "Set Up (one-time, ~30 MB)").click();
    await settle();
    finish(true);
    await settle();
    flushSync();
    expect(text(root)).toContain("✓ Ready. Speaker names are added automatically to every recording.");
    expect(text(root)).not.toContain("Failed to extract archive");
  });

  it("high accuracy: the indeterminate bar without a size; a failed install shows under the prompt; an unknown model selects nothing", async () => {
    let fail: (e: string) => void = () => undefined;
    page.transport
      .on("available_llm_models", [])
      .on("diarization_model_status", [])
      .on("check_whisperx_status", { ...idle, sidecarInstalled: true })
      .on("download_whisperx", () => new Promise((_, reject) => (fail = reject)));
    const root = await openSettings(stored({ enableWhisperx: true, whisperxModel: "huge" }));
    await tab(root, "AI Summary");
    expect(text(root)).toContain("On-device engine — ready ✓");
    expect(text(root)).toContain("Speaker models — not set up yet");
    byText(root, "button", "Download (~750 MB) - Takes a few minutes").click();
    await settle();
    page.transport.emit("whisperx-download-progress", { stage: "sidecar", stageNumber: 1, totalStages: 2, downloadedBytes: 5, totalBytes: 0, percent: 0, message: "Downloading the engine" });
    flushSync();
    expect(text(root)).toContain("Downloading the engine");
    expect(root.querySelector(".fill.indeterminate")).not.toBeNull();
    fail("Sidecar download failed: HTTP 503");
    await settle();
    flushSync();
    expect(text(root)).toContain("Set up high-accuracy speaker labels");
    expect(text(root)).toContain("Sidecar download failed: HTTP 503");
    page.transport.on("check_whisperx_status", { ...idle, ready: true });
    await tab(root, "Storage");
    await tab(root, "AI Summary");
    const select = root.querySelector("#whisperx-model") as HTMLSelectElement;
    expect(select.selectedIndex).toBe(-1);
    expect(text(root)).not.toContain("Sidecar download failed");
    byText(root, "button", "Save Settings").click();
    await settle();
    expect(page.transport.callsOf("update_settings")[0].settings).toMatchObject({ whisperxModel: "huge" });
  });

  it("the token field shows and hides its text; the token is sent only with the consent box ticked", async () => {
    page.transport.on("available_llm_models", []).on("diarization_model_status", []).on("check_whisperx_status", idle).on("download_whisperx", null);
    const root = await openSettings(stored({ enableWhisperx: true }));
    await tab(root, "AI Summary");
    (root.querySelector('input[type="checkbox"]') as HTMLInputElement).click();
    flushSync();
    const field = root.querySelector('[aria-label="Model hub token"]') as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.placeholder).toMatch(/^hf_x+$/);
    const eye = root.querySelector('[title="Show token"]') as HTMLElement;
    expect(eye.textContent?.trim()).toBe("👁️");
    eye.click();
    flushSync();
    expect(field.type).toBe("text");
    expect(root.querySelector('[title="Hide token"]')?.textContent?.trim()).toBe("🙈");
    typeInto(field, "   ");
    expect(byText(root, "button", "Save Token & Install").hasAttribute("disabled")).toBe(true);
    typeInto(field, " hf_abc ");
    (root.querySelector('input[type="checkbox"]') as HTMLInputElement).click(); // consent withdrawn
    flushSync();
    byText(root, "button", "Download (~750 MB) - Takes a few minutes").click();
    await settle();
    expect(page.transport.callsOf("download_whisperx")).toEqual([{ hfToken: null }]);
  });
});

describe("components: the App Updates card", () => {
  type State = { portable?: boolean; status?: string; info?: boolean; error?: string; checked?: boolean };
  it.each<[string, State, string, string, boolean]>([
    ["portable", { portable: true, info: true, status: "ready" }, "Portable edition updates are installed by hand: open the download page, then put the new Tallywick files in place of the old ones in this copy’s folder.", "Open download page", false],
    ["checking", { status: "checking", info: true }, "Checking for updates…", "Install update", false],
    ["known, downloading", { status: "downloading", info: true }, "Update v0.2.0 is available.", "Downloading…", true],
    ["known, ready", { status: "ready", info: true }, "Update v0.2.0 is available.", "Restart to update", false],
    ["error with text", { status: "error", error: "HTTP 503" }, "HTTP 503", "Check for updates", false],
    ["error without text", { status: "error" }, "Update check failed. Try again later.", "Check for updates", false],
    ["package-managed", { status: "package-managed", checked: true }, "installed by your system’s package manager", "Check for updates", false],
    ["checked", { checked: true }, "You’re on the latest version.", "Check for updates", false],
    ["never checked", {}, "Check whether a newer version is available.", "Check for updates", false],
    ["a check running, nothing known", { status: "checking" }, "Checking for updates…", "Checking…", true],
  ])("%s", async (_, st, description, button, disabled) => {
    const u = page.stores;
    u.isPortableMode.set(st.portable ?? false);
    u.updateStatus.set((st.status ?? "idle") as never);
    u.updateInfo.set(st.info ? ({ version: "0.2.0" } as never) : null);
    u.updateError.set(st.error ?? "");
    u.updateCheckedOnce.set(st.checked ?? false);
    const root = await render("../components/settings/UpdatesCard.svelte", { version: st.portable ? "0.1.2" : "" });
    expect(root.querySelector("h2")?.textContent?.replace(/\s+/g, " ").trim()).toBe(st.portable ? "Tallywick v0.1.2 Portable" : "Tallywick");
    expect(text(root)).toContain(description);
    const b = root.querySelector("button")!;
    expect(b.textContent?.trim()).toBe(button);
    expect(b.disabled).toBe(disabled);
  });
});

describe("components: account tab", () => {
  const linked = (extra: Record<string, unknown> = {}) => ({
    linked: true,
    account: { uuid: "u", email: "ann@example.com", name: "", picture: null },
    lastSync: null,
    pendingCount: 0,
    syncing: false,
    lastError: "",
    sessionRevoked: false,
    ...extra,
  });

  it("signs in with the typed texts; a failure keeps them, a success empties them", async () => {
    page.transport.on("get_sync_status", { ...linked(), linked: false, account: null });
    page.transport.fail("link_account", "Auth failed: Invalid email or password");
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    const email = root.querySelector("#account-email") as HTMLInputElement;
    const password = root.querySelector("#account-password") as HTMLInputElement;
    typeInto(email, "ann@example.com");
    typeInto(password, "secret-pass");
    root.querySelector("form")!.requestSubmit();
    await settle();
    flushSync();
    expect(page.transport.callsOf("link_account")).toEqual([{ email: "ann@example.com", password: "secret-pass" }]);
    expect(text(root)).toContain("⚠ Auth failed: Invalid email or password");
    expect(email.value).toBe("ann@example.com");
    page.transport.on("link_account", { uuid: "u", email: "ann@example.com", name: "", picture: null });
    page.transport.on("get_sync_status", linked());
    root.querySelector("form")!.requestSubmit();
    await settle();
    flushSync();
    expect(text(root)).toContain("Cloud Account");
    expect(text(root)).not.toContain("Name ");
    expect(text(root)).toMatch(/Last sync\s*Never/);
  });

  it("the form checks block a registration without a name or with a short password", async () => {
    page.transport.on("get_sync_status", { ...linked(), linked: false, account: null }).on("register_account", null);
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    byText(root, "button", "Create Account").click();
    flushSync();
    typeInto(root.querySelector("#account-email") as HTMLInputElement, "ann@example.com");
    typeInto(root.querySelector("#account-password") as HTMLInputElement, "short");
    root.querySelector("form")!.requestSubmit();
    await settle();
    expect(page.transport.callsOf("register_account")).toEqual([]);
    typeInto(root.querySelector("#account-name") as HTMLInputElement, "Ann");
    typeInto(root.querySelector("#account-password") as HTMLInputElement, "long enough");
    root.querySelector("form")!.requestSubmit();
    await settle();
    expect(page.transport.callsOf("register_account")).toEqual([{ email: "ann@example.com", password: "long enough", name: "Ann" }]);
  });

  it("signing out with unsent changes asks first and says they will not be sent", async () => {
    page.transport.on("get_sync_status", linked({ pendingCount: 3, lastSync: "2025-03-10T09:00:00Z", lastError: "Network error: timeout" }));
    page.transport.on("logout_account", null);
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toContain(`Last sync${new Date("2025-03-10T09:00:00Z").toLocaleString()}`);
    expect(text(root)).toContain("Network error: timeout");
    byText(root, "button", "Sign Out").click();
    flushSync();
    expect(page.transport.callsOf("logout_account")).toEqual([]);
    expect(text(document.body)).toContain("3 changes not yet synced will not be sent");
    byText(document.body, "button", "Cancel").click();
    flushSync();
    expect(page.transport.callsOf("logout_account")).toEqual([]);
    byText(root, "button", "Sign Out").click();
    flushSync();
    const confirm = [...document.querySelectorAll<HTMLButtonElement>(".dialog button")].find((b) => b.textContent?.trim() === "Sign Out")!;
    confirm.click();
    await settle();
    expect(page.transport.callsOf("logout_account")).toHaveLength(1);
  });

  it("switching the form keeps the typed texts; a status linked without an account shows the form", async () => {
    page.transport.on("get_sync_status", linked({ account: null }));
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toContain("Cloud Sync");
    typeInto(root.querySelector("#account-email") as HTMLInputElement, "ann@example.com");
    byText(root, "button", "Create Account").click();
    flushSync();
    expect(root.querySelector("#account-name")?.getAttribute("placeholder")).toBe("Your name");
    expect((root.querySelector("#account-email") as HTMLInputElement).value).toBe("ann@example.com");
    expect(root.querySelector('button[type="submit"]')?.textContent?.trim()).toBe("Create Account");
    byText(root, "button", "Sign In").click();
    flushSync();
    expect(root.querySelector("#account-name")).toBeNull();
  });

  it("Sync Now reads the status again; its failure shows in the error card and the status stays", async () => {
    let status = linked({ pendingCount: 2, account: { uuid: "u", email: "ann@example.com", name: "Ann Lee", picture: null } });
    page.transport.on("get_sync_status", () => status);
    let finish: (ok: boolean) => void = () => undefined;
    page.transport.on("trigger_sync", () => new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve(null) : reject("Network error: timeout")))));
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toMatch(/Name\s*Ann Lee/);
    byText(root, "button", "Sync Now").click();
    flushSync();
    expect(byText(root, "button", "Syncing…").hasAttribute("disabled")).toBe(true);
    expect(byText(root, "button", "Sign Out").hasAttribute("disabled")).toBe(false);
    status = linked({ pendingCount: 0, lastSync: "2025-03-10T10:00:00Z" });
    finish(true);
    await settle();
    flushSync();
    expect(text(root)).toMatch(/Pending changes\s*0/);
    expect(text(root)).toContain(`Last sync${new Date("2025-03-10T10:00:00Z").toLocaleString()}`);
    byText(root, "button", "Sync Now").click();
    await settle();
    finish(false);
    await settle();
    flushSync();
    expect(text(root)).toContain("⚠ Network error: timeout");
    expect(text(root)).toContain("Cloud Account");
  });

  it("signs out at once when nothing is waiting", async () => {
    page.transport.on("get_sync_status", linked()).on("logout_account", null);
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    byText(root, "button", "Sign Out").click();
    await settle();
    expect(page.transport.callsOf("logout_account")).toHaveLength(1);
  });
});

describe("components: speakers tab", () => {
  it("enrolment without any meeting says so and calls nothing; with one it uses the newest", async () => {
    page.transport.on("list_speakers", [{ id: 4, name: "Ann", hasVoiceprint: false }]).on("list_meetings", []);
    const root = await render("../components/settings/SpeakersTab.svelte");
    await settle();
    flushSync();
    byText(root, "button", "Enroll Voice").click();
    flushSync();
    expect(text(root)).toContain("No meetings available. Record a meeting first, then enroll.");
    expect(page.transport.callsOf("enroll_voiceprint")).toEqual([]);
  });

  it("adds a trimmed name, deletes without asking, enrols from the newest meeting and clears; the success text stays", async () => {
    let speakers = [{ id: 4, name: "Ann", hasVoiceprint: false }];
    let finish: (ok: boolean) => void = () => undefined;
    page.transport
      .on("list_speakers", () => speakers)
      .on("list_meetings", [{ id: 9, title: "Imported", status: "failed" }])
      .on("create_speaker", (a) => {
        speakers = [...speakers, { id: 5, name: a.name as string, hasVoiceprint: false }];
        return null;
      })
      .on("delete_speaker", (a) => {
        speakers = speakers.filter((x) => x.id !== a.id);
        return null;
      })
      .on("enroll_voiceprint", () => new Promise((resolve, reject) => (finish = (ok) => (ok ? resolve(null) : reject("Meeting has no audio file")))))
      .on("clear_voiceprint", null);
    const root = await render("../components/settings/SpeakersTab.svelte");
    await settle();
    flushSync();
    const field = root.querySelector('input[placeholder="New speaker name"]') as HTMLInputElement;
    expect(field.maxLength).toBe(100);
    typeInto(field, "   ");
    expect(byText(root, "button", "Add").hasAttribute("disabled")).toBe(true);
    typeInto(field, "  Bo Chen ");
    root.querySelector("form")!.requestSubmit();
    await settle();
    flushSync();
    expect(page.transport.callsOf("create_speaker")).toEqual([{ name: "Bo Chen" }]);
    expect(field.value).toBe("");
    expect([...root.querySelectorAll(".speaker .name")].map((n) => n.textContent)).toEqual(["Ann", "Bo Chen"]);
    const ann = () => root.querySelector('[data-speaker-id="4"]') as HTMLElement;
    byText(ann(), "button", "Enroll Voice").click();
    flushSync();
    expect(byText(ann(), "button", "Enrolling…").hasAttribute("disabled")).toBe(true);
    expect(byText(root.querySelector('[data-speaker-id="5"]')!, "button", "Enroll Voice").hasAttribute("disabled")).toBe(false);
    finish(false);
    await settle();
    flushSync();
    expect(text(root)).toContain("⚠ Meeting has no audio file");
    speakers = speakers.map((x) => (x.id === 4 ? { ...x, hasVoiceprint: true } : x));
    byText(ann(), "button", "Enroll Voice").click();
    await settle();
    finish(true);
    await settle();
    flushSync();
    expect(page.transport.callsOf("enroll_voiceprint")).toEqual([
      { speakerId: 4, meetingId: 9 },
      { speakerId: 4, meetingId: 9 },
    ]);
    expect(text(root)).not.toContain("Meeting has no audio file");
    expect(text(ann())).toContain("Voiceprint enrolled");
    byText(root.querySelector('[data-speaker-id="5"]')!, "button", "Delete speaker").click();
    await settle();
    flushSync();
    expect(root.querySelector('[data-speaker-id="5"]')).toBeNull();
    expect(text(root)).toContain("✓ Voiceprint enrolled successfully!");
    byText(ann(), "button", "Clear").click();
    await settle();
    expect(page.transport.callsOf("clear_voiceprint")).toEqual([{ speakerId: 4 }]);
    expect(text(root)).not.toContain("Voiceprint enrolled successfully!");
  });

  it("a list that cannot be read shows the failure with a retry", async () => {
    page.transport.fail("list_speakers", "Database error: locked");
    const root = await render("../components/settings/SpeakersTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toContain("Speakers could not be loaded: Database error: locked");
    page.transport.on("list_speakers", []).on("list_meetings", []);
    byText(root, "button", "Retry").click();
    await settle();
    flushSync();
    expect(text(root)).toContain("No speakers yet.");
  });
});

describe("lib: vocabulary chips and sizes", () => {
  it("derives terms, adds distinct ones, pastes pieces once each, and writes back", () => {
    expect(termsOf("a,b, c ,,")).toEqual(["a", "b", "c"]);
    expect(termsOf(null)).toEqual([]);
    expect(addTerm(["KMS"], " KMS ")).toEqual(["KMS"]);
    expect(addTerm(["KMS"], "kms")).toEqual(["KMS", "kms"]);
    expect(addPasted(["A"], "B, ,A,C,B")).toEqual(["A", "B", "C"]);
    expect(promptOf(["A", "B"])).toBe("A, B");
    expect(promptOf([])).toBeNull();
    expect([termCountText(1), termCountText(3)]).toEqual(["1 term configured", "3 terms configured"]);
  });

  it.each([
    [141, "141 MB"],
    [999, "999 MB"],
    [1000, "1.0 GB"],
    [2300, "2.3 GB"],
  ])("a size of %i MB reads %s", (mb, shown) => {
    expect(page.stores.sizeText(mb)).toBe(shown);
  });
});
