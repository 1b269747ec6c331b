// Mounting components in tests with the svelte runtime of the fresh module registry.
let mounted: (() => void)[] = [];
let flush: () => void = () => undefined;

export async function render(path: string, props: Record<string, unknown> = {}): Promise<HTMLElement> {
  const svelte = await import("svelte");
  flush = () => svelte.flushSync();
  const mod = await import(/* @vite-ignore */ path);
  const target = document.createElement("div");
  document.body.appendChild(target);
  const c = svelte.mount(mod.default, { target, props });
  mounted.push(() => svelte.unmount(c));
  flush();
  return target;
}

export function flushSync(): void {
  flush();
}

export function cleanup(): void {
  for (const stop of mounted) stop();
  mounted = [];
  document.body.innerHTML = "";
}

export function byText(root: ParentNode, selector: string, text: string): HTMLElement {
  const el = [...root.querySelectorAll<HTMLElement>(selector)].find(
    (x) => x.textContent?.replace(/\s+/g, " ").trim() === text || x.getAttribute("aria-label") === text,
  );
  if (!el) throw new Error(`no ${selector} "${text}"`);
  return el;
}

export function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
  flush();
}
