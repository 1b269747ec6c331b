// Entry module of the page: asks the back end for the application mode, shows it, and
// proves the event channel by sending itself an event through the bridge.
import { Bridge, commands, errorText } from "./bridge";

const bridge = new Bridge();
const api = commands(bridge);

function render(root: HTMLElement): { mode: HTMLElement; events: HTMLElement; version: HTMLElement } {
  root.innerHTML = `
    <main>
      <h1>Tallywick</h1>
      <p>Version <span id="version">…</span></p>
      <p id="app-mode" data-state="loading">Loading…</p>
      <p id="event-status" data-state="waiting">Waiting for the event channel…</p>
    </main>`;
  return {
    mode: root.querySelector("#app-mode") as HTMLElement,
    events: root.querySelector("#event-status") as HTMLElement,
    version: root.querySelector("#version") as HTMLElement,
  };
}

async function start(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  const view = render(root);

  bridge.listen<{ at: number }>("page-ready", (ev) => {
    view.events.dataset.state = "received";
    view.events.textContent = `Event received: ${ev.event}`;
  });

  try {
    const mode = await api.getAppMode();
    view.mode.dataset.state = "ready";
    view.mode.textContent = mode.is_portable
      ? `Portable mode, data in ${mode.data_dir}`
      : `Data folder: ${mode.data_dir}`;
  } catch (err) {
    view.mode.dataset.state = "failed";
    view.mode.textContent = `Failed to load the application mode: ${errorText(err)}`;
  }

  bridge.version().then(
    (v) => (view.version.textContent = v),
    () => (view.version.textContent = "unknown"),
  );

  // The stream may still be connecting: send until the first event comes back.
  for (let attempt = 0; attempt < 50 && view.events.dataset.state !== "received"; attempt++) {
    await bridge.emit("page-ready", { at: Date.now() }).catch(() => undefined);
    await new Promise((r) => setTimeout(r, 200));
  }
}

void start();
