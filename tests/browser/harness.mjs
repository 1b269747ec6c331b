// Shared steps of the browser tests: the application in serve mode over a temporary data
// folder, the loopback services, Debian's chromium driven by playwright-core, checks that
// are counted, and screenshots saved into the test's output folder.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "..", "..");

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Exits 77 (skipped) when the page or the browser driver is not there. */
export function requirePage() {
  if (
    !existsSync(path.join(repo, "web", "dist", "index.html")) ||
    !existsSync(path.join(repo, "web", "node_modules", "playwright-core"))
  ) {
    console.log("skipped: the page is not built or playwright-core is not installed (run scripts/test)");
    process.exit(77);
  }
  const require = createRequire(path.join(repo, "web", "package.json"));
  return require("playwright-core");
}

/** Whether the PulseAudio daemon of scripts/test-services answers. */
export function pulseAvailable() {
  const r = spawnSync("pactl", ["info"], { stdio: "ignore" });
  return r.status === 0;
}

export class Checks {
  failures = 0;
  passed = 0;
  notes = [];
  check(ok, what) {
    console.log(`${ok ? "ok" : "FAIL"}: ${what}`);
    if (ok) this.passed++;
    else this.failures++;
    return ok;
  }
  note(text) {
    console.log(`note: ${text}`);
    this.notes.push(text);
  }
  finish() {
    console.log(`${this.failures === 0 ? 1 : 0} passed, ${this.failures === 0 ? 0 : 1} failed`);
    process.exit(this.failures === 0 ? 0 : 1);
  }
}

function readFirstLine(stream, pattern, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`${what}: nothing matched in time:\n${output}`)), timeoutMs);
    stream.on("data", (d) => {
      output += d;
      const m = output.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

/**
 * Starts the loopback services; answers their addresses and a stop function. `hubArgs` are
 * the model hub's files ("--hub-file", "/path=local" or "--hub-generated", "/path=bytes:ms").
 */
export async function startServices(exe, accounts = [], hubArgs = []) {
  const args = [...accounts.flatMap((a) => ["--account", `${a.email}:${a.password}:${a.name}`]), ...hubArgs];
  const child = spawn(exe, args, { stdio: ["pipe", "pipe", "inherit"] });
  const m = await readFirstLine(child.stdout, /\{.*\}\n/, 20000, "fake services");
  const addresses = JSON.parse(m[0]);
  // Answers to "count" lines, in the order asked.
  let pending = "";
  const waiting = [];
  child.stdout.on("data", (d) => {
    pending += d;
    for (let nl = pending.indexOf("\n"); nl >= 0; nl = pending.indexOf("\n")) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (line.startsWith('{"count"')) waiting.shift()?.(JSON.parse(line).count);
    }
  });
  return {
    ...addresses,
    /** The requests the account service has had so far whose path holds `text`. */
    requestCount: (text) =>
      new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`count ${text}\n`);
      }),
    stop: () => {
      child.stdin.end();
      child.kill("SIGTERM");
    },
  };
}

/**
 * Starts tallywick --serve over a fresh data folder; answers the page address and more.
 * `prepare(home, dataDir)` runs before the start (to place tools in the data folder).
 */
export async function startApp(exe, { env: extraEnv = {}, args = [], prepare, home: reuse, keepHome = false } = {}) {
  // `home` starts again over an earlier start's folder; `keepHome` leaves it after the stop.
  const home = reuse ?? mkdtempSync(path.join(tmpdir(), "tallywick-browser-"));
  if (prepare) await prepare(home, path.join(home, "data", "com.tallywick.app"));
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(exe, ["--serve", ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const m = await Promise.race([
    readFirstLine(child.stdout, /http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/, 60000, "tallywick"),
    exited.then((code) => {
      throw new Error(`tallywick exited with ${code}:\n${log}`);
    }),
  ]);
  return {
    url: m[0],
    home,
    dataDir: path.join(home, "data", "com.tallywick.app"),
    log: () => log,
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser(playwright) {
  return playwright.chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
}

/**
 * Opens the application's page at `url` in a new context of `browser` sized `viewport`, with
 * the page's errors logged; `skipIntro` (the default) skips the first-run introduction.
 * Answers the page (its context is page.context()).
 */
export async function openPage(browser, url, { viewport = { width: 1366, height: 860 }, skipIntro = true } = {}) {
  const context = await browser.newContext({ viewport });
  if (skipIntro) await skipOnboarding(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(url);
  return page;
}

export function outputFolder(dir) {
  mkdirSync(dir, { recursive: true });
  return {
    dir,
    async shot(page, name) {
      const file = path.join(dir, `${name}.png`);
      await page.screenshot({ path: file, fullPage: false });
      console.log(`screenshot: ${file}`);
      return file;
    },
  };
}

/**
 * Whether the back end serves a command. An empty argument object makes a served command
 * fail on its first missing key before its body runs; only unknown names answer "not found".
 * A command that takes no argument runs its body: probe one of its group that takes one.
 */
export async function served(page, command) {
  const text = await page.evaluate(async (name) => {
    const token = sessionStorage.getItem("tallywick.bridgeToken") ?? "";
    const r = await fetch(`/ipc/${name}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tallywick-Token": token },
      body: "{}",
    });
    return r.status === 200 ? "" : await r.text();
  }, command);
  return text !== `Command ${command} not found`;
}

/** Calls a command from the page, as the page's own layer does (the token it keeps in its
 * origin's session storage in the header); answers the JSON result. */
export async function invoke(page, command, args = {}) {
  return page.evaluate(
    async ([name, body]) => {
      const token = sessionStorage.getItem("tallywick.bridgeToken") ?? "";
      const r = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tallywick-Token": token },
        body: JSON.stringify(body),
      });
      const text = await r.text();
      if (r.status !== 200) throw new Error(text);
      return text ? JSON.parse(text) : null;
    },
    [command, args],
  );
}

/** Waits until the meeting's status is one of `statuses`, asking every `every` ms; answers
 * the meeting. */
export async function meetingStatus(page, id, statuses, { timeout = 120000, every = 500 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    const m = await invoke(page, "get_meeting", { id });
    if (statuses.includes(m.status)) return m;
    if (Date.now() > until) throw new Error(`meeting ${id} stayed "${m.status}"`);
    await page.waitForTimeout(every);
  }
}

/** A runner of a test's steps: a failing step is counted and photographed, and the next step
 * goes on. `pageOf` answers the page at the time of the step. */
export function stepRunner(pageOf, checks, out) {
  return async (name, body) => {
    console.log(`--- ${name}`);
    try {
      await body();
    } catch (err) {
      checks.check(false, `${name}: ${err?.stack ?? err}`);
      await out.shot(pageOf(), `failure-${name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
    }
  };
}

/**
 * Signs in through the page when the sign-in gate holds the settings (the account form of
 * the settings when it is there, else the account command the form calls), and waits for
 * the dashboard. Does nothing when the back end serves no sync status.
 */
export async function signInIfGated(page, account, checks) {
  if (!(await served(page, "get_sync_status"))) return false;
  const banner = page.getByText("Sign in required. Open Account settings and log in to continue.");
  try {
    await banner.waitFor({ timeout: 10000 });
  } catch {
    return false; // already linked
  }
  const nav = page.getByRole("navigation", { name: "Settings sections" });
  if (await nav.count()) await nav.getByRole("button", { name: "Account" }).click();
  if (await page.getByLabel("Email").count()) {
    await page.getByLabel("Email").fill(account.email);
    await page.getByLabel("Password", { exact: true }).fill(account.password);
    await page.locator("form").getByRole("button", { name: "Sign In" }).click();
  } else {
    await invoke(page, "link_account", { email: account.email, password: account.password });
  }
  await page.getByText("Signed in successfully. Dashboard unlocked.").waitFor({ timeout: 15000 });
  checks?.check(true, "signed in: the gate opens the dashboard");
  return true;
}

/** Runs SQL against the application's database with the sqlite3 shell. */
export function sql(dataDir, statements) {
  const r = spawnSync("sqlite3", ["-bail", path.join(dataDir, "tallywick.db")], { input: statements, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3 failed: ${r.stderr}`);
  return r.stdout;
}

/** Skips the first-run introduction for tests that are not about it. */
export async function skipOnboarding(context) {
  await context.addInitScript(() => {
    try {
      localStorage.setItem("tallywick-first-run", "done");
    } catch {
      // storage not ready on this document
    }
  });
}

/** Answers the next native save or open dialogs with `answer` (a path, or null to cancel). */
export async function answerDialogs(page, kind, answer) {
  await page.route(`**/ipc/plugin%3Adialog%7C${kind}`, (route) =>
    route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }),
  );
}
