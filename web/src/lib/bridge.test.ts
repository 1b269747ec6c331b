import { describe, expect, it, vi } from "vitest";
import {
  ACCESS_ENDED_TEXT,
  NOT_RUNNING_TEXT,
  onConnectionProblem,
  Bridge,
  BridgeTransport,
  EventSourceLike,
  TOKEN_STORAGE_KEY,
  TokenWindow,
  adoptToken,
  errorText,
  onAccessEnded,
} from "./bridge";

function respond(status: number, body: string): Response {
  return new Response(body, { status });
}

class FakeEvents implements EventSourceLike {
  listeners = new Map<string, Set<(ev: MessageEvent) => void>>();
  closed = false;
  readyState = 1;
  addEventListener(type: string, l: (ev: MessageEvent) => void) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(l);
  }
  removeEventListener(type: string, l: (ev: MessageEvent) => void) {
    this.listeners.get(type)?.delete(l);
  }
  close() {
    this.closed = true;
  }
  dispatch(type: string, data: string) {
    for (const l of this.listeners.get(type) ?? []) l({ data } as MessageEvent);
  }
}

function makeBridge(answer: (url: string, init: RequestInit) => Response) {
  const events = new FakeEvents();
  const fetch = vi.fn(async (url: string, init: RequestInit) => answer(url, init));
  const openEvents = vi.fn(() => events);
  const transport: BridgeTransport = { fetch, openEvents };
  return { bridge: new Bridge(transport, "tok123"), fetch, openEvents, events };
}

describe("Bridge.invoke", () => {
  it("posts the arguments as JSON to the command's path and resolves with the result", async () => {
    const { bridge, fetch } = makeBridge(() => respond(200, '{"is_portable":false,"data_dir":"/d"}'));
    const mode = await bridge.invoke("get_app_mode");
    expect(mode).toEqual({ is_portable: false, data_dir: "/d" });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/ipc/get_app_mode");
    expect(init.method).toBe("POST");
    expect(init.body).toBe("{}");
    expect((init.headers as Record<string, string>)["X-Tallywick-Token"]).toBe("tok123");
    expect(init.credentials).toBe("omit");
  });

  it("encodes shell operation names and sends their arguments", async () => {
    const { bridge, fetch } = makeBridge(() => respond(200, "null"));
    await bridge.emit("page-ready", { at: 1 });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/ipc/plugin%3Aevent%7Cemit");
    expect(JSON.parse(String(init.body))).toEqual({ event: "page-ready", payload: { at: 1 } });
  });

  it.each([
    [400, "Tray icon not found", "Tray icon not found"],
    [403, "forbidden", "Request failed with status 403"],
  ])("rejects a %i answer with a text", async (status, body, expected) => {
    const { bridge } = makeBridge(() => respond(status, body));
    await expect(bridge.invoke("update_tray_tooltip", { text: "x" })).rejects.toBe(expected);
  });

  it("a network failure says the program is not running, until the next answer", async () => {
    const events = new FakeEvents();
    let up = false;
    const bridge = new Bridge(
      {
        fetch: async () => {
          if (up) return respond(200, "1");
          throw new TypeError("Failed to fetch");
        },
        openEvents: () => events,
      },
      "tok123",
    );
    const seen: unknown[] = [];
    const stop = onConnectionProblem((p) => seen.push(p));
    await expect(bridge.invoke("get_app_mode")).rejects.toBe(NOT_RUNNING_TEXT);
    up = true;
    await expect(bridge.invoke("get_app_mode")).resolves.toBe(1);
    stop();
    expect(seen).toEqual(["unreachable", null]);
  });
});

describe("a refused token (the program started again)", () => {
  // The module remembers that access ended, as the page does for the rest of its life, so
  // these run in order: the stream's end first, then a command.
  it("an event stream that gives up asks a command, which ends access for every listener", async () => {
    const { bridge, events, fetch } = makeBridge(() => respond(401, "Unauthorized"));
    const ended = vi.fn();
    onAccessEnded(ended);
    bridge.listen("processing-progress", () => undefined);
    events.dispatch("error", "");
    expect(fetch).not.toHaveBeenCalled(); // still reconnecting: the program may just be away
    events.readyState = 2;
    events.dispatch("error", "");
    await vi.waitFor(() => expect(ended).toHaveBeenCalledTimes(1));
    expect(fetch.mock.calls[0][0]).toBe("/ipc/plugin%3Aapp%7Cversion");
  });

  it("a command answered 401 rejects with the restart text, and a late listener hears it at once", async () => {
    const { bridge } = makeBridge(() => respond(401, "Unauthorized"));
    await expect(bridge.invoke("get_settings")).rejects.toBe(ACCESS_ENDED_TEXT);
    const late = vi.fn();
    onAccessEnded(late);
    expect(late).toHaveBeenCalledTimes(1);
  });
});

describe("a tab without a token", () => {
  it("a 401 there says to open the printed address, not that the program restarted", async () => {
    vi.resetModules();
    const fresh = await import("./bridge");
    const bridge = new fresh.Bridge({ fetch: async () => respond(401, "Unauthorized"), openEvents: () => new FakeEvents() }, null);
    const seen: unknown[] = [];
    fresh.onConnectionProblem((p) => seen.push(p));
    await expect(bridge.invoke("get_settings")).rejects.toBe(fresh.NO_TOKEN_TEXT);
    expect(seen).toEqual(["no-token"]);
  });
});

describe("Bridge.listen", () => {
  it("hands parsed payloads to the listener until it unsubscribes", () => {
    const { bridge, events, openEvents } = makeBridge(() => respond(200, "null"));
    const seen: unknown[] = [];
    const stop = bridge.listen("processing-progress", (ev) => seen.push(ev));
    bridge.listen("other", () => undefined);
    expect(openEvents).toHaveBeenCalledTimes(1);
    expect(openEvents).toHaveBeenCalledWith("/events?token=tok123");
    events.dispatch("processing-progress", '{"meetingId":3}');
    events.dispatch("processing-progress", "not json");
    stop();
    events.dispatch("processing-progress", '{"meetingId":4}');
    expect(seen).toEqual([{ event: "processing-progress", payload: { meetingId: 3 } }]);
  });
});

function fakeWindow(href: string, stored: Record<string, string> = {}) {
  const storage = new Map(Object.entries(stored));
  const replaced: string[] = [];
  const win: TokenWindow = {
    location: { href },
    history: { state: { view: 1 }, replaceState: (_d, _u, url) => replaced.push(String(url)) },
    sessionStorage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
  };
  return { win, storage, replaced };
}

describe("adoptToken", () => {
  it.each([
    // address, stored token, expected token, address after, stored after
    ["http://127.0.0.1:5/?token=abc", null, "abc", "/", "abc"],
    ["http://127.0.0.1:5/settings?x=1&token=abc#top", "old", "abc", "/settings?x=1#top", "abc"],
    ["http://127.0.0.1:5/", "abc", "abc", null, "abc"],
    ["http://127.0.0.1:5/", null, null, null, null],
  ])("%s with %s stored", (href, stored, token, after, storedAfter) => {
    const { win, storage, replaced } = fakeWindow(href, stored ? { [TOKEN_STORAGE_KEY]: stored } : {});
    expect(adoptToken(win)).toBe(token);
    expect(replaced).toEqual(after === null ? [] : [after]);
    expect(storage.get(TOKEN_STORAGE_KEY) ?? null).toBe(storedAfter);
  });

  it("keeps the address's token for this load when the storage refuses", () => {
    const { win, replaced } = fakeWindow("http://127.0.0.1:5/?token=abc");
    win.sessionStorage.setItem = () => {
      throw new Error("denied");
    };
    expect(adoptToken(win)).toBe("abc");
    expect(replaced).toEqual(["/"]);
  });
});

describe("errorText", () => {
  it.each([
    ["text", "text"],
    [new Error("boom"), "boom"],
    [42, "42"],
  ])("turns %s into text", (value, expected) => {
    expect(errorText(value)).toBe(expected);
  });
});
