import { PRODUCT_NAME } from "./product";
// The page's client of the back end's bridge: named commands over `POST /ipc/<name>` and
// named events over Server-Sent Events (`GET /events`). Every command carries the access
// token in a header and the event stream in its query; the token lives in this origin's
// session storage, never in a cookie (a browser would send a cookie to every port of the
// host, so to any other local program's server too).

/** A command's JSON arguments: one object keyed by the back end's camelCase names. */
export type CommandArgs = Record<string, unknown>;

/** An event as handed to a listener: its name and its JSON payload. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type Unlisten = () => void;

/** What the client needs of its surroundings; tests hand in fakes. */
export interface BridgeTransport {
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  openEvents: (url: string) => EventSourceLike;
}

/** The part of EventSource the client uses. */
export interface EventSourceLike {
  readonly readyState: number;
  addEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  removeEventListener(type: string, listener: (ev: MessageEvent) => void): void;
  close(): void;
}

/** EventSource's readyState once it has given up reconnecting. */
const CLOSED = 2;

/** The header that carries the access token with each command. */
export const TOKEN_HEADER = "X-Tallywick-Token";
/** The session-storage key the token is kept under (the storage is this origin's own). */
export const TOKEN_STORAGE_KEY = "tallywick.bridgeToken";

/** What `adoptToken` needs of the window; tests hand in fakes. */
export interface TokenWindow {
  location: { href: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  sessionStorage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
}

/**
 * The access token: taken once from the first load's address (`?token=`), kept in the
 * origin's session storage, and removed from the address bar, so it is neither shown,
 * bookmarked nor kept in the history; a reload finds it in the storage.
 */
export function adoptToken(win: TokenWindow): string | null {
  let fromStorage: string | null = null;
  try {
    fromStorage = win.sessionStorage.getItem(TOKEN_STORAGE_KEY);
  } catch {
    // storage refused (a sandboxed frame): only the address can give the token
  }
  const url = new URL(win.location.href);
  const fromAddress = url.searchParams.get("token");
  if (fromAddress === null) return fromStorage;
  try {
    win.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromAddress);
  } catch {
    // kept for this load only
  }
  url.searchParams.delete("token");
  win.history.replaceState(win.history.state, "", url.pathname + url.search + url.hash);
  return fromAddress;
}

/**
 * What a command answers once the bridge refuses this tab's token: the program started
 * again (each start makes a new token), so only the address it printed opens it now.
 */
export const ACCESS_ENDED_TEXT =
  "Tallywick was restarted, so this tab's access has ended. Open the new address it printed when it started (the line beginning \"Tallywick bridge:\").";
/** What a command answers in a tab that never had a token (opened at the bare address). */
export const NO_TOKEN_TEXT =
  `This tab was opened without ${PRODUCT_NAME}'s access key. Open the address it printed when it started (the line beginning "Tallywick bridge:").`;
/** What a command answers when nothing answers at the page's address. */
export const NOT_RUNNING_TEXT =
  `${PRODUCT_NAME} is not running: nothing answers at this address. Start it again and open the address it prints.`;

/**
 * Why the page cannot reach the program: no token in this tab ("no-token"), a token a new
 * start refuses ("refused"), both for good; or no answer at all ("unreachable"), which ends
 * with the next answer.
 */
export type ConnectionProblem = "no-token" | "refused" | "unreachable";
type ConnectionListener = (problem: ConnectionProblem | null) => void;
const connectionListeners = new Set<ConnectionListener>();
let connection: ConnectionProblem | null = null;

/** Calls `listener` with the current problem (at once when there is one) and each change. */
export function onConnectionProblem(listener: ConnectionListener): Unlisten {
  if (connection) listener(connection);
  connectionListeners.add(listener);
  return () => connectionListeners.delete(listener);
}

function setConnection(problem: ConnectionProblem | null): void {
  // A refused or missing token is final: no later answer can come for this tab.
  if (connection === problem || connection === "refused" || connection === "no-token") return;
  connection = problem;
  for (const l of connectionListeners) l(problem);
}

/**
 * Calls `listener` once the bridge has refused this tab's token (at once if it already
 * has); the page then says why nothing works any more instead of failing call by call.
 */
export function onAccessEnded(listener: () => void): Unlisten {
  let told = false;
  return onConnectionProblem((p) => {
    if (!told && (p === "refused" || p === "no-token")) {
      told = true;
      listener();
    }
  });
}

/** Turns any rejected value into the text a view shows. */
export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

export class Bridge {
  private events: EventSourceLike | null = null;
  private readonly transport: BridgeTransport;
  private readonly token: string | null;

  constructor(transport?: BridgeTransport, token?: string | null) {
    this.transport = transport ?? {
      fetch: (input, init) => fetch(input, init),
      openEvents: (url) => new EventSource(url),
    };
    this.token = token !== undefined ? token : typeof window === "undefined" ? null : adoptToken(window);
  }

  /**
   * Calls a back-end command (or a shell operation named "plugin:<plugin>|<operation>").
   * Resolves with the command's JSON result; rejects with the error's display text.
   */
  async invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
    let response: Response;
    try {
      response = await this.transport.fetch(`/ipc/${encodeURIComponent(command)}`, {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json", ...(this.token ? { [TOKEN_HEADER]: this.token } : {}) },
        body: JSON.stringify(args),
      });
    } catch {
      // Nothing answered (a refused connection): the program is not running.
      setConnection("unreachable");
      throw NOT_RUNNING_TEXT;
    }
    const body = await response.text();
    if (response.status !== 401) setConnection(null);
    if (response.status === 200) {
      return (body.length === 0 ? null : JSON.parse(body)) as T;
    }
    if (response.status === 400) {
      throw body;
    }
    if (response.status === 401) {
      if (this.token) {
        setConnection("refused");
        throw ACCESS_ENDED_TEXT;
      }
      setConnection("no-token");
      throw NO_TOKEN_TEXT;
    }
    throw `Request failed with status ${response.status}`;
  }

  /** Subscribes to a named back-end event; the returned function ends the subscription. */
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
    const source = this.eventSource();
    const listener = (ev: MessageEvent) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      handler({ event, payload: payload as T });
    };
    source.addEventListener(event, listener);
    return () => source.removeEventListener(event, listener);
  }

  /** Sends a named event through the bridge to every listening page. */
  emit(event: string, payload: unknown = null): Promise<null> {
    return this.invoke<null>("plugin:event|emit", { event, payload });
  }

  /** The application's version, as the shell reports it. */
  version(): Promise<string> {
    return this.invoke<string>("plugin:app|version");
  }

  /** Closes the event stream (used when the page goes away). */
  close(): void {
    this.events?.close();
    this.events = null;
  }

  private eventSource(): EventSourceLike {
    if (!this.events) {
      const query = this.token ? `?token=${encodeURIComponent(this.token)}` : "";
      const events = this.transport.openEvents(`/events${query}`);
      // The stream reconnects by itself while the program is away; once a new start refuses
      // the old token it gives up (readyState CLOSED). A command then tells a refused token
      // from a program that is simply gone, so an idle tab learns of a restart too.
      events.addEventListener("error", () => {
        if (events.readyState === CLOSED) this.invoke("plugin:app|version").catch(() => undefined);
      });
      this.events = events;
    }
    return this.events;
  }
}
