// Starts tallywick in serve mode, opens the printed address in headless chromium and
// checks that the page answered a command and received an event.
// Usage: node e2e.mjs <path to tallywick>
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const exe = process.argv[2];
if (!exe) {
  console.error("usage: node e2e.mjs <tallywick>");
  process.exit(2);
}
if (!existsSync(path.join(repo, "web", "dist", "index.html")) ||
    !existsSync(path.join(repo, "web", "node_modules", "playwright-core"))) {
  console.log("skipped: the page is not built or playwright-core is not installed (run scripts/test)");
  process.exit(77);
}
const require = createRequire(path.join(repo, "web", "package.json"));
const { chromium } = require("playwright-core");

const home = mkdtempSync(path.join(tmpdir(), "tallywick-e2e-"));
const env = { ...process.env, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config") };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;

let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? "ok" : "FAIL"}: ${what}`);
  if (!ok) failures++;
};

const child = spawn(exe, ["--serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
let output = "";
child.stderr.on("data", (d) => (output += d));
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no address printed:\n${output}`)), 60000);
  child.stdout.on("data", (d) => {
    output += d;
    const m = output.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}/);
    if (m) {
      clearTimeout(timer);
      resolve(m[0]);
    }
  });
  child.on("exit", (code) => reject(new Error(`tallywick exited with ${code}:\n${output}`)));
});

let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  const bad = await (await fetch(url.replace(/\?token=.*/, ""))).status;
  check(bad === 401, "a request without the token is refused");
  await page.goto(url);
  check(!page.url().includes("token="), "the token leaves the address after the first load");
  await page.waitForSelector('#app-mode[data-state="ready"]', { timeout: 30000 });
  const mode = await page.textContent("#app-mode");
  check(mode.includes(path.join(home, "data", "com.tallywick.app")), `the page shows the command's answer (${mode})`);
  await page.waitForSelector('#event-status[data-state="received"]', { timeout: 30000 });
  check(true, "the page received an event over the event stream");
  const version = await page.textContent("#version");
  check(version === "0.1.2", `the page shows the version (${version})`);
} catch (err) {
  check(false, String(err));
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await new Promise((r) => child.once("exit", r));
  rmSync(home, { recursive: true, force: true });
}
console.log(`${failures === 0 ? 1 : 0} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
