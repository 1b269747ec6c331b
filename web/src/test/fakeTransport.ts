// A fake of the page's transport for unit tests: commands answered by handlers (a name
// without one fails as the router fails it), every call recorded, events sent by hand.
import { vi } from "vitest";
import type { CommandArgs, Transport } from "../lib/transport";

type Handler = (args: CommandArgs) => unknown | Promise<unknown>;

export interface RecordedCall {
  command: string;
  args: CommandArgs;
}

export class FakeTransport implements Transport {
  readonly calls: RecordedCall[] = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers `command` with the handler's value; a thrown value becomes the rejection. */
  on(command: string, handler: Handler): this;
  on(command: string, value: unknown): this;
  on(command: string, handler: unknown): this {
    this.handlers.set(command, typeof handler === "function" ? (handler as Handler) : () => handler);
    return this;
  }

  /** Makes `command` fail with `text`. */
  fail(command: string, text: string): this {
    return this.on(command, () => {
      throw text;
    });
  }

  async invoke<T>(command: string, args: CommandArgs = {}): Promise<T> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw `Command ${command} not found`;
    return (await handler(args)) as T;
  }

  listen<T>(event: string, handler: (payload: T) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    const set = this.listeners.get(event)!;
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(command: string): CommandArgs[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

/** Lets every pending promise callback run (fake timers do not advance microtasks). */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await vi.dynamicImportSettled();
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
