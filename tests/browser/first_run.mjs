// A new user's first run in a browser, with no display: the introduction, then the dashboard
// when the account service cannot be reached (nothing at its address, or a service that
// accepts and never answers), the sign-in gate where the loopback service answers, a
// recording against the PulseAudio daemon, an import and a Markdown export through the
// page's own file dialog, a second start over the same data folder (same origin, no
// introduction), and every request the browser makes staying on the bridge's origin.
// Usage: node first_run.mjs <tallywick> <fake_services> <output folder>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { browserTest, invoke, newPage, signInIfGated, tone } from "./harness.mjs";

const t = browserTest("first_run.mjs", ["tallywick", "fake_services", "output folder"]);
const [exe, servicesExe] = t.args;
const { checks, out } = t;
const GATE = "Sign in required. Open Account settings and log in to continue.";

/** A loopback port that accepts connections and never answers; and one where nothing listens. */
async function silentServer() {
  const sockets = [];
  const server = net.createServer((s) => sockets.push(s));
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}
async function closedPort() {
  const s = await silentServer();
  s.close();
  return s.port;
}

/** Every request a browser context makes, by address. */
function recordRequests(context) {
  const urls = [];
  context.on("request", (r) => urls.push(r.url()));
  return urls;
}
function offOrigin(urls, origin) {
  return urls.filter((u) => new URL(u).origin !== origin);
}

/** Opens the page and waits until its start has asked whether signing in is possible. */
async function openPage(page, url) {
  const asked = page.waitForResponse((r) => r.url().endsWith("/ipc/account_service_reachable"), { timeout: 30000 });
  await page.goto(url);
  return asked;
}

/** The environment that points the application at an account service at `api`. */
const serviceAt = (api) => ({ OSTREVIN_API_BASE: api, OSTREVIN_PROXY_BASE: api.replace(/\/api$/, "") });

await t.run(async () => {
  const browser = await t.browser();

  // --- 1. Nothing at the service's address: a first start, then a second one ---------------
  // One home folder and one browser profile for both starts, as a user's machine has.
  const home = t.home("tallywick-first-run-");
  const env = { HOME: home, ...serviceAt(`http://127.0.0.1:${await closedPort()}/api`) };
  let app = await t.app(exe, { env, home, keepHome: true });
  const origin = new URL(app.url).origin;
  const profile = await t.profile(path.join(home, "browser-profile"));
  const requests = recordRequests(profile);
  let page = profile.pages()[0] ?? (await profile.newPage());
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  const asked = await openPage(page, app.url);
  checks.check((await asked.text()) === "false", "the back end reports the account service as unreachable");

  await page.getByText("Record Your Meeting").waitFor({ timeout: 30000 });
  await out.shot(page, "01-introduction");
  await page.getByRole("button", { name: "Skip" }).click();
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  checks.check((await page.getByText(GATE).count()) === 0, "no reachable account service: the introduction leads to the dashboard, no sign-in wall");
  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".topbar").waitFor({ timeout: 10000 });
  checks.check(true, "the settings open and Escape leads back to the dashboard");

  // A recording against the PulseAudio daemon appears in the meeting list.
  if (t.pulse("the recording step")) {
    const sound = tone(path.join(home, "tone.wav"), 8, { rate: 48000, channels: 2, vol: 0.4 });
    const before = await page.locator(".sidebar [data-meeting-id]").count();
    await page.getByRole("button", { name: "Start recording" }).first().click();
    await page.locator(".rec-label").waitFor({ timeout: 15000 });
    t.play(sound);
    await page.waitForFunction(() => document.querySelector(".timer")?.textContent >= "00:00:03", null, { timeout: 30000 });
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".sidebar [data-meeting-id]").length > n, before, {
      timeout: 30000,
    });
    checks.check(true, "without an account a recording is made and appears in the meeting list");
  }
  await page.getByRole("button", { name: "Home", exact: true }).first().click();
  await page.waitForTimeout(500); // let the fonts and the list settle for the picture
  await out.shot(page, "02-dashboard");

  // Import through the page's own dialog: the back end has no display to show one.
  const audioDir = path.join(home, "recordings");
  mkdirSync(audioDir, { recursive: true });
  tone(path.join(audioDir, "standup.wav"), 3, { freq: 300, vol: 0.3 });
  await page.getByRole("button", { name: "Import audio file" }).click();
  const openDialog = page.getByRole("dialog", { name: "Import an audio file" });
  await openDialog.waitFor({ timeout: 10000 });
  await openDialog.getByRole("button", { name: "Cancel" }).click();
  await page.locator(".toast", { hasText: "Import cancelled: no file chosen" }).first().waitFor({ timeout: 10000 });
  checks.check(true, "a cancelled dialog says so");

  await page.getByRole("button", { name: "Import audio file" }).click();
  await openDialog.waitFor({ timeout: 10000 });
  await openDialog.getByRole("button", { name: "recordings" }).click();
  await openDialog.getByRole("button", { name: "standup.wav" }).click();
  checks.check(
    (await openDialog.getByLabel("Path").inputValue()) === path.join(audioDir, "standup.wav"),
    "the page's dialog lists the home folder's entries and picks a file",
  );
  await out.shot(page, "03-page-open-dialog");
  await openDialog.getByRole("button", { name: "Open", exact: true }).click();
  await page.locator(".toast", { hasText: "Audio imported — press Process to transcribe it" }).first().waitFor({ timeout: 20000 });
  await page.locator(".detail h1").waitFor({ timeout: 15000 });
  const title = (await page.locator(".detail h1").textContent())?.trim();
  checks.check(Boolean(title), `the import through the page's dialog made a meeting (${title})`);

  // Markdown export through the page's own save dialog.
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
  const saveDialog = page.getByRole("dialog", { name: "Export the meeting as Markdown" });
  await saveDialog.waitFor({ timeout: 10000 });
  // The name first, then the home folder before it once the folder is listed.
  await saveDialog.getByRole("button", { name: "recordings" }).waitFor({ timeout: 10000 });
  const proposed = await saveDialog.getByLabel("Path").inputValue();
  checks.check(proposed.startsWith(`${home}/`) && proposed.endsWith(".md"), `the save dialog proposes a file in the home folder (${proposed})`);
  await saveDialog.getByRole("button", { name: "recordings" }).click();
  // The field follows once the folder is listed (a Save before that is ignored).
  const pathField = saveDialog.getByLabel("Path");
  for (let i = 0; i < 100 && !(await pathField.inputValue()).startsWith(`${audioDir}/`); i++) await page.waitForTimeout(100);
  const target = await pathField.inputValue();
  await out.shot(page, "04-page-save-dialog");
  await saveDialog.getByRole("button", { name: "Save", exact: true }).click();
  for (let i = 0; i < 100 && !existsSync(target); i++) await page.waitForTimeout(100);
  checks.check(
    target.startsWith(`${audioDir}/`) && existsSync(target) && readFileSync(target, "utf8").includes(title ?? "\u0000"),
    `the Markdown export is written where the page's dialog said (${target})`,
  );
  // A second export to the same file: the page's dialog asks before replacing it.
  writeFileSync(target, "an older export\n");
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
  await saveDialog.waitFor({ timeout: 10000 });
  await saveDialog.getByRole("button", { name: "recordings" }).waitFor({ timeout: 10000 });
  await saveDialog.getByLabel("Path").fill(target);
  await saveDialog.getByRole("button", { name: "Save", exact: true }).click();
  const replaceAsk = saveDialog.getByRole("alertdialog", { name: "Replace file" });
  await replaceAsk.waitFor({ timeout: 10000 });
  checks.check(readFileSync(target, "utf8") === "an older export\n", "an existing file is not replaced before the user says so");
  await out.shot(page, "04b-page-save-dialog-replace");
  await replaceAsk.getByRole("button", { name: "Replace" }).click();
  for (let i = 0; i < 100 && readFileSync(target, "utf8") === "an older export\n"; i++) await page.waitForTimeout(100);
  checks.check(readFileSync(target, "utf8").includes(title ?? "\u0000"), "after the user's Replace the export replaces the file");

  // list_folder keeps to the home folder.
  const refused = await invoke(page, "list_folder", { path: "/etc" }).then(
    () => "",
    (e) => e.message,
  );
  checks.check(refused.includes("Only folders inside your home folder can be listed"), `a folder outside home is refused (${refused})`);

  await app.stop();

  // The second start over the same data folder: the same origin, so the page finds what it
  // stored and shows no introduction.
  app = await t.app(exe, { env, home, keepHome: true });
  checks.check(new URL(app.url).origin === origin, `the second start serves the same origin (${new URL(app.url).origin})`);
  await openPage(page, app.url);
  await page.locator(".topbar").waitFor({ timeout: 30000 });
  checks.check((await page.getByText("Record Your Meeting").count()) === 0, "the second start shows no introduction");
  await out.shot(page, "05-second-start");
  await app.stop();

  const foreign = offOrigin(requests, origin);
  checks.check(
    requests.length > 10 && foreign.length === 0,
    `every request the browser made stayed on ${origin} (${requests.length} requests; off it: ${foreign.join(", ") || "none"})`,
  );
  const fonts = requests.filter((u) => u.endsWith(".woff2"));
  checks.check(fonts.length > 0, `the fonts come from the page itself (${fonts.map((u) => path.basename(u)).join(", ")})`);

  // --- 2. A service that accepts the connection and never answers ---------------------------
  const silent = await silentServer();
  t.atEnd(() => silent.close());
  const hungApp = await t.app(exe, { env: serviceAt(`http://127.0.0.1:${silent.port}/api`) });
  page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  const started = Date.now();
  const hungAnswer = await openPage(page, hungApp.url);
  await page.locator(".topbar").waitFor({ timeout: 10000 });
  checks.check((await hungAnswer.text()) === "false" && (await page.getByText(GATE).count()) === 0,
    `a service that never answers: the dashboard shows without a gate (start decided in ${Date.now() - started} ms)`);
  await page.context().close();
  await hungApp.stop();

  // --- 3. The loopback account service answers: the gate holds until a sign-in, as before ---
  const account = { email: "ann@example.com", password: "correct-horse-battery", name: "Ann Lee" };
  const services = await t.services(servicesExe, [account]);
  const gatedApp = await t.app(exe, { env: services.appEnv });
  page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await openPage(page, gatedApp.url);
  await page.getByText(GATE).waitFor({ timeout: 15000 });
  checks.check(true, "the service answers and no account is linked: the sign-in gate holds the settings");
  await out.shot(page, "06-sign-in-gate");
  // A failed sign-in offers the way on without an account; a sign-in that works still opens the gate.
  const nav = page.getByRole("navigation", { name: "Settings sections" });
  if (await nav.count()) await nav.getByRole("button", { name: "Account" }).click();
  await page.getByLabel("Email").fill(account.email);
  await page.getByLabel("Password", { exact: true }).fill("not-the-password");
  await page.locator("form").getByRole("button", { name: "Sign In" }).click();
  const goOn = page.getByRole("button", { name: "Continue without an account" });
  await goOn.waitFor({ timeout: 15000 });
  checks.check(true, "a failed sign-in under the gate offers to continue without an account");
  await out.shot(page, "06b-sign-in-failed");
  checks.check(await signInIfGated(page, account, checks), "signing in opens the gate");
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  await page.context().close();
  await gatedApp.stop();

  // --- 4. Something else answers at the service's address (garbage, a 404): no gate ---------
  for (const [status, body] of [[200, "<html>garbage</html>"], [404, "Not Found"]]) {
    const other = http.createServer((_req, res) => {
      res.statusCode = status;
      res.end(body);
    });
    await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
    const otherApp = await t.app(exe, { env: serviceAt(`http://127.0.0.1:${other.address().port}/api`) });
    page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
    const answer = await openPage(page, otherApp.url);
    await page.locator(".topbar").waitFor({ timeout: 15000 });
    checks.check((await answer.text()) === "false" && (await page.getByText(GATE).count()) === 0,
      `a ${status} answer that is not the account service's: the dashboard shows without a gate`);
    await page.context().close();
    await otherApp.stop();
    other.close();
  }

  // --- 5. The service answers, sign-in fails: the gate's way on leads to the dashboard -------
  const failing = await t.services(servicesExe, []);
  const failingApp = await t.app(exe, { env: failing.appEnv });
  page = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await openPage(page, failingApp.url);
  await page.getByText(GATE).waitFor({ timeout: 15000 });
  const sections = page.getByRole("navigation", { name: "Settings sections" });
  if (await sections.count()) await sections.getByRole("button", { name: "Account" }).click();
  await page.getByLabel("Email").fill("nobody@example.com");
  await page.getByLabel("Password", { exact: true }).fill("whatever-it-is");
  await page.locator("form").getByRole("button", { name: "Sign In" }).click();
  await page.getByRole("button", { name: "Continue without an account" }).click();
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  checks.check((await page.getByText(GATE).count()) === 0, "continuing without an account leads to the dashboard");
  await out.shot(page, "07-continued-without-account");
  await page.context().close();
  await failingApp.stop();
});
