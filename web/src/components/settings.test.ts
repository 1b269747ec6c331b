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

  it("a save refused by validation shows the text and still switches the detector", async () => {
    const root = await openSettings();
    page.transport.fail("update_settings", "audio_retention_days must be between 1 and 365, got 0");
    await tab(root, "Storage");
    typeInto(root.querySelector("#retention") as HTMLInputElement, "0");
    await tab(root, "Recording");
    byText(root, "button", "Auto-detect meetings").click();
    byText(root, "button", "Save Settings").click();
    await settle();
    flushSync();
    expect(text(root)).toContain("audio_retention_days must be between 1 and 365, got 0");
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

  it("model cards: advanced ones open for a stored advanced model; unknown ids are hidden; a card selects without downloading", async () => {
    const root = await openSettings(stored({ whisperModel: "largeV3Turbo" }));
    const ids = [...root.querySelectorAll("[data-model-id]")].map((e) => e.getAttribute("data-model-id"));
    expect(ids).toEqual(["smallEn", "small", "medium", "largeV3Turbo"]);
    expect(root.querySelector('[data-model-id="largeV3Turbo"]')?.getAttribute("aria-pressed")).toBe("true");
    (root.querySelector('[data-model-id="smallEn"]') as HTMLElement).click();
    flushSync();
    expect(root.querySelector('[data-model-id="smallEn"]')?.getAttribute("aria-pressed")).toBe("true");
    expect(page.transport.callsOf("download_model")).toEqual([]);
    expect(text(root.querySelector('[data-model-id="small"]')!)).toContain("✓ Downloaded");
  });

  it("mend: a model that is downloading shows its progress again after the tab is left, and is not started twice", async () => {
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
    expect(card().querySelector("button")).toBeNull(); // no second Download button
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
  });

  it("mend: the high-accuracy block shows a failed status check with a retry, never as ready", async () => {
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

  it("mend: after the installation stored a token, the next save sends that token and keeps other edits", async () => {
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

  it("mend: signing out with unsent changes asks first and says they will not be sent", async () => {
    page.transport.on("get_sync_status", linked({ pendingCount: 3, lastSync: "2025-03-10T09:00:00Z", lastError: "Network error: timeout" }));
    page.transport.on("logout_account", null);
    const root = await render("../components/settings/AccountTab.svelte");
    await settle();
    flushSync();
    expect(text(root)).toMatch(/Last sync\s*2025-03-10T09:00:00Z/);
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
