import { describe, expect, it, vi } from "vitest";
import { Bridge, BridgeTransport, EventSourceLike, errorText } from "./bridge";

function respond(status: number, body: string): Response {
  return new Response(body, { status });
}

class FakeEvents implements EventSourceLike {
  listeners = new Map<string, Set<(ev: MessageEvent) => void>>();
  closed = false;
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
  return { bridge: new Bridge(transport), fetch, openEvents, events };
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

  it("rejects a network failure with its message", async () => {
    const events = new FakeEvents();
    const bridge = new Bridge({
      fetch: async () => {
        throw new TypeError("Failed to fetch");
      },
      openEvents: () => events,
    });
    await expect(bridge.invoke("get_app_mode")).rejects.toBe("Failed to fetch");
  });
});

describe("Bridge.listen", () => {
  it("hands parsed payloads to the listener until it unsubscribes", () => {
    const { bridge, events, openEvents } = makeBridge(() => respond(200, "null"));
    const seen: unknown[] = [];
    const stop = bridge.listen("processing-progress", (ev) => seen.push(ev));
    bridge.listen("other", () => undefined);
    expect(openEvents).toHaveBeenCalledTimes(1);
    events.dispatch("processing-progress", '{"meetingId":3}');
    events.dispatch("processing-progress", "not json");
    stop();
    events.dispatch("processing-progress", '{"meetingId":4}');
    expect(seen).toEqual([{ event: "processing-progress", payload: { meetingId: 3 } }]);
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
