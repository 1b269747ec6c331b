// A fresh copy of the page's modules over a fake transport, for each test.
import { vi } from "vitest";
import { FakeTransport } from "./fakeTransport";

export async function freshPage() {
  vi.resetModules();
  const transport = new FakeTransport();
  const t = await import("../lib/transport");
  t.setTransport(transport);
  const stores = await import("../stores");
  const api = await import("../lib/api");
  return { transport, stores, api };
}

export type Page = Awaited<ReturnType<typeof freshPage>>;
