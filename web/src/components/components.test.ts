// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";

// Components are mounted with the svelte runtime of the fresh module registry.
let mounted: (() => void)[] = [];
let flushSync: () => void = () => undefined;

async function render(path: string, props: Record<string, unknown> = {}) {
  const svelte = await import("svelte");
  flushSync = () => svelte.flushSync();
  const mod = await import(/* @vite-ignore */ path);
  const target = document.createElement("div");
  document.body.appendChild(target);
  const c = svelte.mount(mod.default, { target, props });
  mounted.push(() => svelte.unmount(c));
  flushSync();
  return target;
}

function button(root: HTMLElement, text: string): HTMLButtonElement {
  const b = [...root.querySelectorAll("button")].find((x) => x.textContent?.trim() === text || x.getAttribute("aria-label") === text);
  if (!b) throw new Error(`no button ${text}: ${root.innerHTML}`);
  return b as HTMLButtonElement;
}

function click(el: HTMLElement) {
  el.click();
  flushSync();
}

afterEach(() => {
  for (const stop of mounted) stop();
  mounted = [];
  document.body.innerHTML = "";
  localStorage.clear();
});

describe("components: onboarding", () => {
  it("steps through with Next and Back, jumps by its dots, and ends with the callbacks", async () => {
    await freshPage();
    const onComplete = vi.fn();
    const onOpenSettings = vi.fn();
    const root = await render("./Onboarding.svelte", { onComplete, onOpenSettings });
    expect(root.querySelector("h2")?.textContent).toBe("Record Your Meeting");
    click(button(root, "Next →"));
    expect(root.querySelector("h2")?.textContent).toBe("Get AI Transcription & Recap");
    click(button(root, "← Back"));
    click(button(root, "Go to step 3"));
    expect(root.querySelector("h2")?.textContent).toBe("Customize Your Experience");
    expect(root.textContent).toContain("Tip");
    click(button(root, "Get Started →"));
    click(button(root, "Open Settings now"));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    click(button(root, "Go to step 1"));
    click(button(root, "Skip"));
    expect(onComplete).toHaveBeenCalledTimes(2);
  });
});

describe("components: error screen", () => {
  it.each([
    ["an unhandled rejection with a text", () => rejection("Command ask_meeting_chat not found"), "Command ask_meeting_chat not found"],
    ["an unhandled rejection with an error", () => rejection(new Error("boom")), "boom"],
    ["an unhandled rejection with anything else", () => rejection({ x: 1 }), "An unhandled promise rejection occurred"],
    ["an uncaught error without a message", () => new ErrorEvent("error", { message: "" }), "An unexpected error occurred"],
  ])("%s replaces the content and stays", async (_what, make, message) => {
    await freshPage();
    const root = await render("./ErrorBoundaryHarness.test.svelte");
    expect(root.textContent).toContain("content here");
    window.dispatchEvent(make());
    flushSync();
    expect(root.textContent).not.toContain("content here");
    expect(root.querySelector("h1")?.textContent).toBe("Something went wrong");
    expect(root.querySelector("pre")?.textContent).toBe(message);
    expect(button(root, "Reload App")).toBeTruthy();
    expect(button(root, "Copy Error")).toBeTruthy();
  });
});

function rejection(reason: unknown): Event {
  const ev = new Event("unhandledrejection");
  Object.defineProperty(ev, "reason", { value: reason });
  return ev;
}

describe("components: the page", () => {
  let page: Page;
  beforeEach(async () => {
    page = await freshPage();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    vi.spyOn(console, "info").mockImplementation(() => undefined);
    page.transport.on("list_meetings", []).on("get_settings", page.stores.defaultSettings);
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" }).on("update_tray_tooltip", null);
  });
  afterEach(() => vi.restoreAllMocks());

  it("shows the onboarding over the dashboard at the first start, and a toast stays visible over the error screen", async () => {
    const root = await render("./App.svelte");
    await settle();
    flushSync();
    expect(root.textContent).toContain("Record Your Meeting");
    expect(root.textContent).toContain("Capture your first");
    click(button(root, "Skip"));
    expect(localStorage.getItem("tallywick-first-run")).toBe("done");
    expect(root.textContent).not.toContain("Record Your Meeting");

    page.stores.showToast("Still here", "info", 0);
    window.dispatchEvent(rejection("Command get_meeting_chat not found"));
    flushSync();
    expect(root.textContent).toContain("Something went wrong");
    expect(root.textContent).toContain("Still here");
  });

  it("the record button starts and stops; the top bar shows REC, the timer and the source chip", async () => {
    page.transport.on("start_capture", {}).on("stop_capture", {});
    localStorage.setItem("tallywick-first-run", "done");
    const root = await render("./App.svelte");
    await settle();
    flushSync();
    expect(button(root, "Mic + System")).toBeTruthy();
    click(button(root, "Start recording"));
    await settle();
    flushSync();
    expect(root.querySelector(".rec-label")?.textContent).toBe("REC");
    expect(root.querySelector(".timer")?.textContent).toBe("00:00:00");
    expect(root.textContent).not.toContain("Import audio file");
    click(button(root, "Stop recording"));
    await settle();
    flushSync();
    expect(page.transport.callsOf("stop_capture")).toHaveLength(1);
    expect(root.textContent).toContain("Import audio file");
  });

  it("a recording whose audio does not flow yet shows Starting… and no timer, then REC", async () => {
    page.transport.on("start_capture", { sessionId: "s", startedAt: "t", audioFlowing: false });
    page.transport.on("get_capture_health", { isCapturing: false, loopbackSilent: false });
    localStorage.setItem("tallywick-first-run", "done");
    const root = await render("./App.svelte");
    await settle();
    page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: false, kind: "manual", audioFlowing: false });
    click(button(root, "Start recording"));
    await settle();
    flushSync();
    expect(root.querySelector(".rec-label")?.textContent).toBe("Starting…");
    expect(root.querySelector(".timer")).toBeNull();
    expect(root.querySelector("[aria-label=\"Stop recording\"]")).toBeTruthy();
    page.transport.on("get_capture_health", { isCapturing: true, loopbackSilent: false, kind: "manual", audioFlowing: true, elapsedSecs: 0 });
    await new Promise((r) => setTimeout(r, 600));
    await settle();
    flushSync();
    expect(root.querySelector(".rec-label")?.textContent).toBe("REC");
    expect(root.querySelector(".timer")?.textContent).toBe("00:00:00");
  });

  it("a bar of 0 of 0 steps has a width of 0 %, not NaN", async () => {
    const { stepPercent } = await import("../lib/format");
    expect([stepPercent(0, 0), stepPercent(2, 0), stepPercent(NaN, 5), stepPercent(2, 5), stepPercent(7, 5)]).toEqual([0, 0, 0, 40, 100]);
    page.stores.selectedMeeting.set({ id: 3, title: "M", actionItems: [], status: "processing" } as never);
    page.stores.handleProcessingProgress({ meetingId: 3, step: "transcribing", stepNumber: 0, totalSteps: 0, message: "Starting" });
    const root = await render("./detail/RecapViewer.svelte");
    const fill = root.querySelector(".fill") as HTMLElement;
    expect(fill.style.width).toBe("0%");
  });

  it("a recap the program's end cut off shows the start's message with Retry", async () => {
    const message =
      "Processing was interrupted (app restart) while the recap was being written. The transcript is saved; generate the recap again, or click Retry to re-run.";
    const onProcess = vi.fn();
    const meeting = { id: 4, title: "M", actionItems: [], status: "transcribed", qualityTier: "high", errorMsg: message };
    const root = await render("./detail/RecapBanners.svelte", { meeting, processing: false, retranscribing: false, onProcess, onRetranscribe: () => undefined });
    expect(root.textContent).toContain(message);
    click(button(root, "Retry"));
    expect(onProcess).toHaveBeenCalledTimes(1);
  });

  it("Save stays disabled until the stored settings were loaded", async () => {
    page.transport.fail("get_settings", "Database error: locked").on("get_telemetry_stats", {});
    await page.stores.loadSettings();
    const root = await render("./settings/SettingsView.svelte", { onBack: () => undefined });
    await settle();
    flushSync();
    expect(root.textContent).toContain("Database error: locked");
    expect(button(root, "Save Settings").disabled).toBe(true);
    page.transport.on("get_settings", { ...page.stores.defaultSettings, deviceId: "d-1" });
    await page.stores.loadSettings();
    flushSync();
    expect(button(root, "Save Settings").disabled).toBe(false);
  });

  it("the settings texts say what the app does on this platform", async () => {
    page.transport.on("get_telemetry_stats", { totalMeetings: 1, totalTranscriptions: 1, totalRecaps: 1, totalLaunches: 4, daysActive: 2 });
    await page.stores.loadSettings();
    const root = await render("./settings/SettingsView.svelte", { onBack: () => undefined });
    await settle();
    flushSync();
    click(button(root, "Storage"));
    await settle();
    flushSync();
    const analytics = (root.textContent ?? "").replace(/\s+/g, " ");
    expect(analytics).toContain("sends them to the Tallywick service");
    expect(analytics).not.toContain("never leaves your device");
    click(button(root, "Recording"));
    click(root.querySelector('[aria-label="Auto-detect meetings"]') as HTMLElement);
    const text = root.textContent ?? "";
    expect(text).toContain("PulseAudio");
    expect(text).not.toMatch(/Windows/);
  });
});
