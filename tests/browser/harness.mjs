// Shared steps of the browser tests: each test's frame (its arguments, checks, folders and
// what it starts, ended with it), the application in serve mode over a temporary data
// folder, the loopback services, Debian's chromium driven by playwright-core, checks that
// are counted, screenshots saved into the test's output folder, and the sounds it plays.
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
    /** The environment that points the application at these services. */
    appEnv: { OSTREVIN_API_BASE: addresses.api_base, OSTREVIN_PROXY_BASE: addresses.proxy_base },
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
  // The program logs to its standard output (after the address line) and reports a failed
  // start on its standard error: the log kept is both.
  let log = "";
  child.stdout.on("data", (d) => (log += d));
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
 * A new page in a new context of `browser` sized `viewport`, with the page's errors logged;
 * `skipIntro` (the default) skips the first-run introduction. Its context is page.context().
 */
export async function newPage(browser, { viewport = { width: 1366, height: 860 }, skipIntro = true } = {}) {
  const context = await browser.newContext({ viewport });
  if (skipIntro) await skipOnboarding(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  return page;
}

/** Opens the application's page at `url` in a new page of `browser` (see newPage). */
export async function openPage(browser, url, options = {}) {
  const page = await newPage(browser, options);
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

// Opens meeting `id` from the sidebar and waits until the detail shows it: until then the
// detail on screen is the one opened before, whose controls a next click would reach.
export async function openFromSidebar(page, id) {
  const { title } = await invoke(page, "get_meeting", { id });
  await page.locator(`.sidebar [data-meeting-id="${id}"]`).click();
  await page.locator(".detail h1", { hasText: title }).waitFor({ timeout: 15000 });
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
 * goes on. `pageOf` answers the page at the time of the step; `escape` presses Escape after a
 * failure, so that a dialog the step left open does not hold the next one. */
export function stepRunner(pageOf, checks, out, { escape = false } = {}) {
  return async (name, body) => {
    console.log(`--- ${name}`);
    try {
      await body();
    } catch (err) {
      checks.check(false, `${name}: ${err?.stack ?? err}`);
      await out.shot(pageOf(), `failure-${name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
      if (escape) await pageOf()?.keyboard.press("Escape").catch(() => undefined);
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

// A start `msAgo` before now, but never before today's local midnight, so that the sidebar
// lists the meeting under Today whenever the test runs; near midnight the starts keep their
// order (a longer ago is earlier) in the first minutes of the day.
export function earlierToday(msAgo) {
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  return new Date(Math.max(Date.now() - msAgo, midnight.getTime() + 1000 + Math.max(0, 86_400_000 - msAgo) / 1000));
}

/**
 * Runs SQL against the application's database with the sqlite3 shell, waiting (as the
 * program's own connections do) while the program holds the write lock: a loaded machine
 * stretches the program's own writes, and a shell that gives up at once fails the test.
 */
export function sql(dataDir, statements) {
  const r = spawnSync("sqlite3", ["-bail", "-cmd", ".timeout 30000", path.join(dataDir, "tallywick.db")], { input: statements, encoding: "utf8" });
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

/** A sine tone of `secs` seconds as a 16-bit WAV that sox writes; answers `file`. */
export function tone(file, secs, { rate = 16000, channels = 1, freq = 440, vol = 0.5 } = {}) {
  const shape = ["-r", String(rate), "-c", String(channels), "-b", "16"];
  const r = spawnSync("sox", ["-n", ...shape, file, "synth", String(secs), "sine", String(freq), "vol", String(vol)], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sox failed: ${r.stderr}`);
  return file;
}

/** A WAV of 16 kHz mono 16-bit whose header is all there is: sox writes it, with no sample. */
export function emptyWav(file) {
  const r = spawnSync("sox", ["-n", "-r", "16000", "-c", "1", "-b", "16", file, "trim", "0", "0"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sox failed: ${r.stderr}`);
  return file;
}

/** Places a tool as the installation ships it: `source` copied into the data folder's bin as `name`. */
export function placeTool(dataDir, source, name) {
  mkdirSync(path.join(dataDir, "bin"), { recursive: true });
  copyFileSync(source, path.join(dataDir, "bin", name));
}

/** Places a stand-in model file `name` in the data folder's models folder. */
export function placeModel(dataDir, name) {
  mkdirSync(path.join(dataDir, "models"), { recursive: true });
  writeFileSync(path.join(dataDir, "models", name), "model");
}

/** Presses "Import audio file" with the open dialog answering `file`. */
export async function chooseImport(page, file) {
  await page.unroute("**/ipc/plugin%3Adialog%7Copen").catch(() => undefined);
  await answerDialogs(page, "open", file);
  await page.getByRole("button", { name: "Import audio file" }).click();
}

/** Imports `file` through the page and waits for its meeting's view; answers the meeting's id. */
export async function importAudio(page, file) {
  const title = `Imported: ${path.basename(file, path.extname(file))}`;
  await chooseImport(page, file);
  await page.locator(".detail h1", { hasText: title }).waitFor({ timeout: 20000 });
  return (await invoke(page, "list_meetings", { limit: 50, offset: 0 })).find((r) => r.title === title).id;
}

/**
 * The frame of one browser test: its arguments, its checks, its output and scratch folders,
 * and what it starts (services, the application, the browser, sound players, folders), each
 * ended when the test ends, last started first.
 */
class BrowserTest {
  #ends = [];
  #apps = [];
  #browser = null;
  #profiles = [];

  constructor(name, args, playwright) {
    this.name = name;
    this.args = args;
    this.playwright = playwright;
    this.outDir = args.at(-1);
    this.checks = new Checks();
    this.out = outputFolder(this.outDir);
    // A fresh folder for the files the test makes, beside its screenshots.
    this.scratch = path.join(this.outDir, "work");
    rmSync(this.scratch, { recursive: true, force: true });
    mkdirSync(this.scratch, { recursive: true });
  }

  /** Runs `end` when the test ends. */
  atEnd(end) {
    this.#ends.push(end);
  }

  /** A new temporary folder, removed when the test ends. */
  home(prefix = "tallywick-browser-") {
    const dir = mkdtempSync(path.join(tmpdir(), prefix));
    this.atEnd(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
  }

  /** Starts the loopback services (see startServices). */
  async services(exe, accounts = [], hubArgs = []) {
    const services = await startServices(exe, accounts, hubArgs);
    this.atEnd(() => services.stop());
    return services;
  }

  /** Starts the application in serve mode (see startApp); its log is kept in the output folder. */
  async app(exe, options = {}) {
    const app = await startApp(exe, options);
    this.#apps.push(app);
    this.atEnd(() => app.stop());
    return app;
  }

  /** The test's browser, launched on the first call. */
  async browser() {
    if (!this.#browser) {
      this.#browser = await launchBrowser(this.playwright);
      this.atEnd(() => this.#browser.close());
    }
    return this.#browser;
  }

  /** A browser with a profile kept in `dir`, as a user's own browser is (a persistent context). */
  async profile(dir, { viewport = { width: 1280, height: 800 } } = {}) {
    const context = await this.playwright.chromium.launchPersistentContext(dir, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport,
    });
    this.#profiles.push(context);
    this.atEnd(() => context.close());
    return context;
  }

  /**
   * Opens `app`'s page in the test's browser (options as newPage) and waits for the
   * dashboard, signing in with `account` where the sign-in gate holds it; answers the page.
   */
  async open(app, { account, ...options } = {}) {
    const page = await openPage(await this.browser(), app.url, options);
    await page.locator(".topbar, .settings-view").first().waitFor({ timeout: 30000 });
    if (account) await signInIfGated(page, account, this.checks);
    await page.locator(".topbar").waitFor({ timeout: 15000 });
    return page;
  }

  /** A step runner over the page `pageOf` answers (see stepRunner). */
  steps(pageOf, options) {
    return stepRunner(pageOf, this.checks, this.out, options);
  }

  /** Whether the PulseAudio daemon answers; where it does not, `what` is noted as left out
   * (and counted as a failure where the test script requires the daemon). */
  pulse(what) {
    if (pulseAvailable()) return true;
    this.checks.check(!process.env.TALLYWICK_REQUIRE_PULSE, "the PulseAudio daemon answers");
    this.checks.note(`${what} left out: the PulseAudio daemon of scripts/test-services is not running`);
    return false;
  }

  /** Plays `file` into the daemon's speaker and microphone sinks, as a meeting sounds. */
  play(file) {
    for (const device of ["tw_speaker", process.env.TALLYWICK_PULSE_MIC_SINK || "tw_mic_sink"]) {
      const player = spawn("paplay", [`--device=${device}`, file], { stdio: "ignore" });
      this.atEnd(() => player.kill("SIGTERM"));
    }
  }

  /**
   * Runs the test's `body`: an error out of it is counted and every open page photographed;
   * then everything started is ended, the application logs are kept (their ends printed when
   * a check failed), and the process exits with the checks' verdict.
   */
  async run(body) {
    try {
      await body();
    } catch (err) {
      this.checks.check(false, `${this.name}: ${err?.stack ?? err}`);
      await this.#photographPages();
    } finally {
      for (const end of this.#ends.reverse()) {
        try {
          await end();
        } catch {
          // already gone
        }
      }
      this.#keepLogs();
    }
    this.checks.finish();
  }

  async #photographPages() {
    const contexts = [...(this.#browser?.contexts() ?? []), ...this.#profiles];
    let n = 0;
    for (const page of contexts.flatMap((c) => c.pages())) {
      n++;
      await this.out.shot(page, n === 1 ? "failure" : `failure-${n}`).catch(() => undefined);
    }
  }

  #keepLogs() {
    this.#apps.forEach((app, i) => {
      const name = i === 0 ? "tallywick.log" : `tallywick-${i + 1}.log`;
      writeFileSync(path.join(this.outDir, name), app.log());
      if (this.checks.failures) console.log(`--- ${name}, its end:\n${app.log().split("\n").slice(-60).join("\n")}`);
    });
  }
}

/**
 * Begins the browser test `script` (its file name) that takes `params` (the names of its
 * arguments, the output folder last): a missing argument exits 2 with the usage line, a page
 * or browser driver not there exits 77 (skipped). Answers the test's frame.
 */
export function browserTest(script, params) {
  const args = process.argv.slice(2);
  if (args.length < params.length || args.slice(0, params.length).some((a) => !a)) {
    console.error(`usage: node ${script} ${params.map((p) => `<${p}>`).join(" ")}`);
    process.exit(2);
  }
  return new BrowserTest(script.replace(/\.mjs$/, ""), args, requirePage());
}

/**
 * Runs axe-core (from web/node_modules) over the page as it is now; answers its violations,
 * each with its rule, impact and node count. The script is injected on every call, since a
 * reload or a navigation drops it.
 */
export async function axeViolations(page) {
  const require = createRequire(path.join(repo, "web", "package.json"));
  const source = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(source);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.length,
      targets: v.nodes.slice(0, 3).map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1, 2).join("")}`),
    }));
  });
}

/**
 * Checks that axe-core finds no serious or critical violation on the view `view` of `page`;
 * every violation is printed (with its first nodes), the lesser ones as notes. Answers the
 * violations' node counts by impact, for a table of views.
 */
export async function checkAccessible(checks, page, view) {
  const violations = await axeViolations(page);
  const counts = { critical: 0, serious: 0, moderate: 0, minor: 0 };
  for (const v of violations) {
    counts[v.impact] = (counts[v.impact] ?? 0) + v.nodes;
    console.log(`axe ${view}: ${v.impact} ${v.id} (${v.nodes} nodes)\n    ${v.targets.join("\n    ")}`);
  }
  const bad = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  checks.check(bad.length === 0, `axe finds no serious or critical violation on ${view}${bad.length ? ` (${bad.map((v) => v.id).join(", ")})` : ""}`);
  console.log(`axe-table ${view}: critical ${counts.critical}, serious ${counts.serious}, moderate ${counts.moderate}, minor ${counts.minor}`);
  return counts;
}
