// The one seam between the page and the back end: calls and event subscriptions. The page
// uses the bridge; unit tests put a fake in its place with `setTransport`.
import { Bridge, type CommandArgs, type Unlisten } from "./bridge";

export type { CommandArgs, Unlisten } from "./bridge";

export interface Transport {
  /** Calls a command or a shell operation; rejects with the error's display text. */
  invoke<T = unknown>(command: string, args?: CommandArgs): Promise<T>;
  /** Subscribes to a named event; the handler receives the event's payload. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten;
}

function bridgeTransport(): Transport {
  let bridge: Bridge | null = null;
  const get = () => (bridge ??= new Bridge());
  return {
    invoke: (command, args) => get().invoke(command, args ?? {}),
    listen: (event, handler) => get().listen(event, (ev) => handler(ev.payload as never)),
  };
}

let current: Transport = bridgeTransport();

export function setTransport(transport: Transport): void {
  current = transport;
}

export function invoke<T = unknown>(command: string, args: CommandArgs = {}): Promise<T> {
  return current.invoke<T>(command, args);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): Unlisten {
  return current.listen<T>(event, handler);
}
