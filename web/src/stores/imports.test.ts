// The page's modules import each other without a loop: a loop makes one module's exports
// undefined while the other first runs, depending on which one is loaded first. And the
// views reach the back end's commands only through the stores.
import { describe, expect, it } from "vitest";

declare global {
  interface ImportMeta {
    glob(pattern: string[], options: { query: "?raw"; import: "default"; eager: true }): Record<string, string>;
  }
}

// Every source file of the page (tests left out), by its path from src/.
const sources = Object.fromEntries(
  Object.entries(
    import.meta.glob(["/src/**/*.ts", "/src/**/*.svelte", "!/src/**/*.test.ts"], {
      query: "?raw",
      import: "default",
      eager: true,
    }),
  ).map(([path, text]) => [path.replace(/^\/src\//, ""), text]),
);

function resolveImport(from: string, spec: string): string {
  const parts = from.split("/").slice(0, -1);
  for (const piece of spec.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== ".") parts.push(piece);
  }
  const target = parts.join("/");
  if (/\.(ts|svelte)$/.test(target)) return target;
  return `${target}.ts` in sources ? `${target}.ts` : `${target}/index.ts`;
}

/** The files each file imports values from. */
function valueImports(): Map<string, string[]> {
  const edges = new Map<string, string[]>();
  for (const [file, text] of Object.entries(sources)) {
    const specs = [...text.matchAll(/^\s*import\s+(?!type\b)[^;]*?from\s+"(\.[^"]+)"/gm)].map((m) => m[1]);
    edges.set(
      file,
      specs.map((s) => resolveImport(file, s)),
    );
  }
  return edges;
}

/** Every loop of value imports between the page's files, each as the files on it. */
function importLoops(): string[][] {
  const edges = valueImports();
  const loops: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    stack.push(file);
    for (const next of edges.get(file) ?? []) {
      if (state.get(next) === "open") loops.push(stack.slice(stack.indexOf(next)));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(file, "done");
  };
  for (const file of edges.keys()) if (!state.has(file)) visit(file);
  return loops;
}

describe("page modules", () => {
  it("import each other without a loop", () => {
    expect(Object.keys(sources)).toContain("stores/meetings.ts");
    expect(importLoops()).toEqual([]);
  });

  it("leave the command layer to the stores: no component imports lib/api", () => {
    const components = [...valueImports()].filter(([file]) => file.startsWith("components/"));
    expect(components.length).toBeGreaterThan(40);
    expect(components.filter(([, targets]) => targets.includes("lib/api.ts")).map(([file]) => file)).toEqual([]);
  });
});
