import { get } from "svelte/store";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "../test/fakeTransport";
import { freshPage, type Page } from "../test/page";

class MemoryStorage {
  data = new Map<string, string>();
  getItem(k: string) {
    return this.data.has(k) ? this.data.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.data.set(k, String(v));
  }
  removeItem(k: string) {
    this.data.delete(k);
  }
}

const status = (linked: boolean, name = "  ann lee ") => ({
  linked,
  account: linked ? { uuid: "u", email: "a@x", name, picture: null } : null,
  lastSync: null,
  pendingCount: 0,
  syncing: false,
  lastError: null,
  sessionRevoked: false,
});

describe("stores: page start and sign-in gate", () => {
  let page: Page;
  let storage: MemoryStorage;
  beforeEach(async () => {
    vi.useFakeTimers();
    storage = new MemoryStorage();
    vi.stubGlobal("localStorage", storage);
    page = await freshPage();
    page.transport.on("list_meetings", []).on("get_settings", { ...page.stores.defaultSettings, captureSource: "loopback" });
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("loads, subscribes and leaves the page ungated when the status cannot be read", async () => {
    const stop = await page.stores.startApp();
    expect(get(page.stores.showOnboarding)).toBe(true);
    expect(page.transport.calls.map((c) => c.command).slice(0, 3)).toEqual(["list_meetings", "list_resumable_meetings", "get_settings"]);
    expect(get(page.stores.captureSource)).toBe("loopback");
    expect(page.transport.listenerCount("processing-progress")).toBe(1);
    expect(page.transport.listenerCount("auto-recording-started")).toBe(1);
    expect(get(page.stores.signInGate)).toBe(false);
    expect(get(page.stores.rootView)).toBe("dashboard");
    stop();
    expect(page.transport.listenerCount("processing-progress")).toBe(0);
    expect(page.transport.listenerCount("auto-recording-prompt")).toBe(0);
    expect(page.transport.listenerCount("close-requested")).toBe(0);
  });

  it("a stored first-run entry hides the onboarding; completing it stores done", async () => {
    storage.setItem("tallywick-first-run", "done");
    await page.stores.startApp();
    expect(get(page.stores.showOnboarding)).toBe(false);
    storage.data.clear();
    page.stores.showOnboarding.set(true);
    page.stores.completeOnboardingAndOpenSettings();
    expect(storage.getItem("tallywick-first-run")).toBe("done");
    expect(get(page.stores.showOnboarding)).toBe(false);
    expect(get(page.stores.rootView)).toBe("settings");
  });

  it("a linked account sets the account and no gate", async () => {
    page.transport.on("get_sync_status", status(true));
    await page.stores.startApp();
    expect(get(page.stores.signInGate)).toBe(false);
    expect(get(page.stores.accountDisplay)).toEqual({ name: "ann lee", picture: null, initial: "A" });
  });

  it("no account and no reachable account service: the dashboard, no gate and no polling", async () => {
    for (const reachable of [false, "fail"] as const) {
      page = await freshPage();
      page.transport.on("list_meetings", []).on("get_settings", page.stores.defaultSettings);
      page.transport.on("get_sync_status", status(false)).on("account_service_reachable", () => {
        if (reachable === "fail") throw "The application is still starting";
        return reachable;
      });
      await page.stores.startApp();
      expect(get(page.stores.signInGate)).toBe(false);
      expect(get(page.stores.rootView)).toBe("dashboard");
      expect(page.stores.handleAppKey({ key: ",", ctrlKey: true, preventDefault: () => undefined })).toBe(true);
      expect(page.stores.handleAppKey({ key: "Escape", ctrlKey: false, preventDefault: () => undefined })).toBe(true);
      expect(get(page.stores.rootView)).toBe("dashboard");
      vi.advanceTimersByTime(10_000);
      await settle();
      expect(page.transport.callsOf("get_sync_status")).toHaveLength(1);
      expect(get(page.stores.toasts)).toEqual([]);
    }
  });

  it("no account: settings held under the gate, polled every 2 s until linked", async () => {
    page.transport.on("account_service_reachable", true);
    const answers: unknown[] = [status(false), status(false)];
    page.transport.on("get_sync_status", () => {
      const next = answers.shift();
      if (next === "fail") throw "Database error: busy";
      return next ?? status(true, "Bo");
    });
    await page.stores.startApp();
    expect(get(page.stores.signInGate)).toBe(true);
    expect(get(page.stores.rootView)).toBe("settings");
    expect(get(page.stores.toasts).at(-1)).toMatchObject({ message: "Sign in is required before using Tallywick.", type: "info", timeout: 5000 });
    // the gate holds: back and Escape do nothing
    page.stores.closeSettings();
    expect(page.stores.handleAppKey({ key: "Escape", ctrlKey: false, preventDefault: () => undefined })).toBe(false);
    expect(get(page.stores.rootView)).toBe("settings");

    answers.push("fail");
    vi.advanceTimersByTime(2000); // still not linked
    await settle();
    vi.advanceTimersByTime(2000); // a failed poll is ignored
    await settle();
    expect(get(page.stores.signInGate)).toBe(true);
    vi.advanceTimersByTime(2000);
    await settle();
    expect(get(page.stores.signInGate)).toBe(false);
    expect(get(page.stores.rootView)).toBe("dashboard");
    expect(get(page.stores.accountDisplay).name).toBe("Bo");
    expect(get(page.stores.toasts).at(-1)).toMatchObject({ message: "Signed in successfully. Dashboard unlocked.", type: "success" });
    const calls = page.transport.callsOf("get_sync_status").length;
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(page.transport.callsOf("get_sync_status")).toHaveLength(calls);
  });

  it("a failed sign-in under the gate offers to go on without an account, to the dashboard, polling stopped", async () => {
    page.transport.on("account_service_reachable", true).on("get_sync_status", status(false));
    await page.stores.startApp();
    expect(get(page.stores.signInGate)).toBe(true);
    expect(get(page.stores.signInFailed)).toBe(false);
    page.stores.noteSignInFailed();
    expect(get(page.stores.signInFailed)).toBe(true);
    page.stores.continueWithoutAccount();
    expect(get(page.stores.signInGate)).toBe(false);
    expect(get(page.stores.signInFailed)).toBe(false);
    expect(get(page.stores.rootView)).toBe("dashboard");
    const calls = page.transport.callsOf("get_sync_status").length;
    vi.advanceTimersByTime(10_000);
    await settle();
    expect(page.transport.callsOf("get_sync_status")).toHaveLength(calls);
    // Without the gate a failed sign-in changes nothing.
    page.stores.noteSignInFailed();
    expect(get(page.stores.signInFailed)).toBe(false);
  });

  it("a close request while recording says the recording continues", async () => {
    await page.stores.startApp();
    page.transport.emit("close-requested", "main");
    expect(get(page.stores.toasts)).toEqual([]);
    page.stores.captureStatus.set("recording");
    page.transport.emit("close-requested", "main");
    expect(get(page.stores.toasts).at(-1)).toMatchObject({
      message: "Recording continues in background. Click tray icon to return.",
      timeout: 5000,
    });
    expect(page.transport.calls.filter((c) => c.command.startsWith("plugin:window"))).toEqual([]);
  });

  it("Ctrl+, opens the settings from the dashboard and Escape leaves them", async () => {
    const prevent = vi.fn();
    page.stores.handleAppKey({ key: ",", ctrlKey: true, preventDefault: prevent });
    expect(get(page.stores.rootView)).toBe("settings");
    expect(prevent).toHaveBeenCalled();
    page.stores.handleAppKey({ key: "Escape", ctrlKey: false, preventDefault: prevent });
    expect(get(page.stores.rootView)).toBe("dashboard");
  });
});

describe("stores: account display", () => {
  it.each([
    [null, { name: "there", picture: null, initial: "?" }],
    [{ uuid: "u", email: "e", name: "   ", picture: null }, { name: "there", picture: null, initial: "?" }],
    [{ uuid: "u", email: "e", name: " zoë ", picture: "https://p/x.png" }, { name: "zoë", picture: "https://p/x.png", initial: "Z" }],
  ])("shows %o as %o", async (account, shown) => {
    const { stores } = await freshPage();
    expect(stores.displayOf(account)).toEqual(shown);
  });
});

describe("stores: layout flags", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ["true", true, "true"],
    ["false", false, "false"],
    ["yes", false, "false"],
    [null, false, "false"],
  ])("a stored %s reads as %s and is written back as %s", async (stored, value, written) => {
    const storage = new MemoryStorage();
    if (stored !== null) storage.setItem("tallywick.layout.leftSidebarManualCollapsed", stored);
    vi.stubGlobal("localStorage", storage);
    const { stores } = await freshPage();
    expect(get(stores.leftSidebarManualCollapsed)).toBe(value);
    expect(storage.getItem("tallywick.layout.leftSidebarManualCollapsed")).toBe(written);
    expect(storage.getItem("tallywick.layout.rightSidebarManualCollapsed")).toBe("false");
    stores.toggleRightSidebar();
    expect(storage.getItem("tallywick.layout.rightSidebarManualCollapsed")).toBe("true");
  });

  it("a storage that refuses leaves the flags false", async () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    });
    const { stores } = await freshPage();
    expect(get(stores.leftSidebarManualCollapsed)).toBe(false);
    stores.toggleLeftSidebar();
    expect(get(stores.leftSidebarManualCollapsed)).toBe(true);
  });

  it.each([
    [1280, false, false],
    [1080, false, true],
    [1000, false, true],
    [900, true, true],
  ])("at %i px: left auto %s, right auto %s", async (width, left, right) => {
    vi.stubGlobal("localStorage", new MemoryStorage());
    const { stores } = await freshPage();
    stores.setWindowWidth(width);
    expect(get(stores.leftSidebarCollapsed)).toBe(left);
    expect(get(stores.rightSidebarCollapsed)).toBe(right);
    if (left) {
      stores.toggleLeftSidebar(); // only flips the stored flag
      expect(get(stores.leftSidebarManualCollapsed)).toBe(true);
      expect(get(stores.leftSidebarCollapsed)).toBe(true);
    }
  });
});

describe("stores: updates", () => {
  let page: Page;
  beforeEach(async () => {
    vi.useFakeTimers();
    page = await freshPage();
  });
  afterEach(() => vi.useRealTimers());

  it("checks silently 5 s after start outside the portable edition, once per page", async () => {
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
    page.transport.on("plugin:updater|check", { version: "0.2.0", date: "2025-01-01", body: "Notes" });
    await page.stores.initUpdates();
    await page.stores.initUpdates();
    expect(page.transport.callsOf("get_app_mode")).toHaveLength(1);
    vi.advanceTimersByTime(4999);
    expect(page.transport.callsOf("plugin:updater|check")).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await settle(20);
    expect(get(page.stores.updateInfo)).toEqual({ version: "0.2.0", date: "2025-01-01", body: "Notes" });
    expect(get(page.stores.updateCheckedOnce)).toBe(true);
  });

  it("the portable edition never checks; its check opens the download page", async () => {
    page.transport.on("get_app_mode", { is_portable: true, data_dir: "/d" }).on("plugin:shell|open", null);
    await page.stores.initUpdates();
    vi.advanceTimersByTime(10_000);
    await page.stores.checkForUpdates();
    await settle(20);
    expect(page.transport.callsOf("plugin:updater|check")).toEqual([]);
    expect(page.transport.callsOf("plugin:shell|open")).toHaveLength(1);
  });

  it("a check that reached no server, the first silent one too, says the check failed", async () => {
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
    page.transport.fail("plugin:updater|check", "Update check failed: Could not connect to server");
    await page.stores.initUpdates();
    vi.advanceTimersByTime(5000);
    await settle(20);
    expect(page.transport.callsOf("plugin:updater|check")).toHaveLength(1);
    expect([get(page.stores.updateStatus), get(page.stores.updateCheckedOnce), get(page.stores.updateError)]).toEqual([
      "error",
      false,
      "Update check failed: Could not connect to server",
    ]);
    // The card shows the error state's text (the card's own table); a check that is
    // answered afterwards clears it.
    page.transport.on("plugin:updater|check", null);
    await page.stores.checkForUpdates();
    expect([get(page.stores.updateStatus), get(page.stores.updateCheckedOnce), get(page.stores.updateError)]).toEqual(["idle", true, ""]);
  });

  it("a copy run from its build is told, as information, that updates come to installed copies", async () => {
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
    page.transport.fail("plugin:updater|check", "Update check failed: /src/build/src/app is not an installed copy of Tallywick, so no update server was asked");
    await page.stores.checkForUpdates();
    expect([get(page.stores.updateStatus), get(page.stores.updateError), get(page.stores.runFolder)]).toEqual([
      "not-installed",
      "",
      "/src/build/src/app",
    ]);
  });

  it("a copy the package manager installed is told, as information, that its updates come from there", async () => {
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
    page.transport.fail(
      "plugin:updater|check",
      "Update check failed: /opt/tallywick was installed by the system's package manager, which brings its updates, so it is not replaced from here; no update server was asked",
    );
    await page.stores.checkForUpdates();
    expect([get(page.stores.updateStatus), get(page.stores.updateError), get(page.stores.runFolder)]).toEqual([
      "package-managed",
      "",
      "/opt/tallywick",
    ]);
  });

  it("install counts the downloaded bytes and ends ready; no update ends in error", async () => {
    page.transport.on("plugin:updater|check", { version: "0.2.0" });
    page.transport.on("plugin:updater|download_and_install", (a) => {
      const channel = a.onEvent;
      page.transport.emit("updater://progress", { channel, event: "Started", data: { contentLength: 200 } });
      page.transport.emit("updater://progress", { channel, event: "Progress", data: { chunkLength: 50 } });
      expect(page.stores.updatePercent(get(page.stores.updateProgress), get(page.stores.updateTotalBytes))).toBe(25);
      page.transport.emit("updater://progress", { channel, event: "Progress", data: { chunkLength: 150 } });
      return null;
    });
    await page.stores.installUpdate();
    expect([get(page.stores.updateStatus), get(page.stores.updateProgress), get(page.stores.updateTotalBytes)]).toEqual(["ready", 200, 200]);
    page.transport.on("plugin:updater|check", null);
    await page.stores.installUpdate();
    expect([get(page.stores.updateStatus), get(page.stores.updateError)]).toEqual(["error", "No update available"]);
    expect(page.stores.updatePercent(10, 0)).toBe(0);
  });

  it("the newest check's answer wins over an older one that answers after it began", async () => {
    const answers: ((v: unknown) => void)[] = [];
    page.transport.on("plugin:updater|check", () => new Promise((r) => answers.push(r)));
    const older = page.stores.checkForUpdates();
    await settle(20);
    const newer = page.stores.checkForUpdates();
    await settle(20);
    expect(answers).toHaveLength(2);
    answers[0](null); // asked before the update was offered
    await older;
    answers[1]({ version: "0.2.0" });
    await newer;
    expect(get(page.stores.updateInfo)?.version).toBe("0.2.0");
    expect(get(page.stores.updateStatus)).toBe("idle");
  });

  it("the silent first check stays away once the page has checked", async () => {
    page.transport.on("get_app_mode", { is_portable: false, data_dir: "/d" });
    page.transport.on("plugin:updater|check", { version: "0.2.0" });
    await page.stores.initUpdates();
    await page.stores.checkForUpdates();
    expect(get(page.stores.updateInfo)?.version).toBe("0.2.0");
    // The update is withdrawn; the timer firing now must not take the offer back.
    page.transport.on("plugin:updater|check", null);
    vi.advanceTimersByTime(5000);
    await settle(20);
    expect(page.transport.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(get(page.stores.updateInfo)?.version).toBe("0.2.0");
  });

  it("a check never undoes an install that is under way or done", async () => {
    page.transport.on("plugin:updater|check", { version: "0.2.0" });
    let finish: () => void = () => undefined;
    page.transport.on("plugin:updater|download_and_install", () => new Promise<null>((r) => (finish = () => r(null))));
    const install = page.stores.installUpdate();
    await settle(20);
    await page.stores.checkForUpdates();  // the silent first check, during the download
    expect(get(page.stores.updateStatus)).toBe("downloading");
    finish();
    await install;
    await page.stores.checkForUpdates();  // and after it
    expect(get(page.stores.updateStatus)).toBe("ready");

    // A check already asked when the install starts answers into an install under way.
    const fresh = await freshPage();
    let answer: (v: unknown) => void = () => undefined;
    fresh.transport.on("plugin:updater|check", () => new Promise((r) => (answer = r)));
    const check = fresh.stores.checkForUpdates();
    await settle(20);
    fresh.stores.updateStatus.set("downloading");
    answer({ version: "0.2.0" });
    await check;
    expect(get(fresh.stores.updateStatus)).toBe("downloading");
  });
});
