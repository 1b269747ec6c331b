// The page's frame in a real browser: the bridge's access token, onboarding, the sign-in
// gate, the event channel, the version in the settings, and a recording started and
// stopped against the PulseAudio daemon of scripts/test-services, ending in a new meeting;
// then the program starts again under the open tab, which says so and takes the new address.
// Usage: node page_foundation.mjs <tallywick> <fake_services> <output folder>
import http from "node:http";
import path from "node:path";
import { browserTest, invoke, served, tone } from "./harness.mjs";

const t = browserTest("page_foundation.mjs", ["tallywick", "fake_services", "output folder"]);
const [exe, servicesExe] = t.args;
const { checks, out } = t;
const account = { email: "ann@example.com", password: "correct-horse-battery", name: "Ann Lee" };

const services = await t.services(servicesExe, [account]);
const home = t.home();
let app = await t.app(exe, { env: services.appEnv, home, keepHome: true });
await t.run(async () => {
  // One context for the page and the other program's page below, as one browser profile is.
  const context = await (await t.browser()).newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));

  const origin = app.url.replace(/\/\?token=.*/, "");
  const token = app.url.replace(/.*\?token=/, "");
  const bare = await fetch(`${origin}/ipc/get_app_mode`, { method: "POST", body: "{}" });
  checks.check(bare.status === 401, "a command without the token is refused");
  await page.goto(app.url);
  checks.check(!page.url().includes("token="), "the token leaves the address after the first load");
  const mode = await invoke(page, "get_app_mode");
  checks.check(mode.data_dir === app.dataDir, `a command answers through the page's origin (${mode.data_dir})`);

  // A page served by another local program on another port, opened in the same browser,
  // then calling the bridge's port: nothing of the token reaches that program's server.
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}\n${JSON.stringify(req.headers)}`);
    res.setHeader("Content-Type", "text/html");
    res.end(`<script>fetch("${origin}/ipc/get_settings", { method: "POST", credentials: "include", body: "{}" })
      .then(r => fetch("/answer?status=" + r.status)).catch(e => fetch("/answer?error=1"));</script>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  // Its answer reaches the other program's server however slowly a loaded machine runs the
  // page: wait for it there, not for a browser event that may have passed already.
  for (const until = Date.now() + 60000; seen.length < 2 && Date.now() < until; )
    await new Promise((resolve) => setTimeout(resolve, 100));
  await foreign.close();
  await new Promise((resolve) => other.close(resolve));
  checks.check(seen.length >= 2, `the other program's page loaded and called the bridge (${seen.length} requests)`);
  checks.check(!seen.some((r) => r.includes(token)), "nothing of the token reaches another local port's server");
  checks.check(!seen.some((r) => r.includes("status=200")), "the other program's page cannot call a command");

  // Onboarding: three steps, then stored as done.
  await page.getByText("Record Your Meeting").waitFor({ timeout: 30000 });
  await out.shot(page, "onboarding");
  await page.getByRole("button", { name: "Next →" }).click();
  await page.getByText("Get AI Transcription & Recap").waitFor();
  await page.getByRole("button", { name: "Go to step 3" }).click();
  await page.getByText("Customize Your Experience").waitFor();
  checks.check(await page.getByRole("button", { name: "Open Settings now" }).isVisible(), "the last step offers the settings");
  await page.getByRole("button", { name: "Get Started →" }).click();
  await page.getByText("Record Your Meeting").waitFor({ state: "detached" });
  checks.check((await page.evaluate(() => localStorage.getItem("tallywick-first-run"))) === "done", "onboarding is stored as done");
  await page.reload();
  await page.locator(".topbar, .settings-view").first().waitFor({ timeout: 30000 });
  checks.check((await page.getByText("Record Your Meeting").count()) === 0, "a reload shows no onboarding");

  // The sign-in gate holds the settings until an account is linked.
  if (await served(page, "get_sync_status")) {
    const banner = page.getByText("Sign in required. Open Account settings and log in to continue.");
    await banner.waitFor({ timeout: 10000 });
    checks.check(true, "no linked account: the settings are held under the sign-in banner");
    await out.shot(page, "sign-in-gate");
    const emailField = page.getByLabel("Email");
    if ((await page.getByRole("button", { name: "Account" }).count()) && (await emailField.count()) === 0)
      await page.getByRole("button", { name: "Account" }).click();
    if (await page.getByLabel("Email").count()) {
      await page.getByLabel("Email").fill(account.email);
      await page.getByLabel("Password").fill(account.password);
      await page.locator("form").getByRole("button", { name: "Sign In" }).click();
    } else {
      await invoke(page, "link_account", { email: account.email, password: account.password });
    }
    await page.getByText("Signed in successfully. Dashboard unlocked.").waitFor({ timeout: 15000 });
    checks.check(await page.locator(".topbar").isVisible(), "after signing in the polling unlocks the dashboard");
  } else {
    checks.note("get_sync_status is not served yet: the page starts without the sign-in gate");
  }
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  checks.check((await page.locator(".profile-name").textContent())?.length > 0, "the sidebar shows the profile row");

  // The event channel: a progress event sent through the bridge shows in the top bar.
  await invoke(page, "plugin:event|emit", {
    event: "processing-progress",
    payload: { meetingId: 424242, step: "transcribing", stepNumber: 1, totalSteps: 5, message: "Event channel probe" },
  });
  await page.getByText("Event channel probe").first().waitFor({ timeout: 15000 });
  checks.check(true, "a back-end event reaches the page over the event stream");
  await invoke(page, "plugin:event|emit", {
    event: "processing-progress",
    payload: { meetingId: 424242, step: "done", stepNumber: 5, totalSteps: 5, message: "Done" },
  });
  await page.getByText("Event channel probe").first().waitFor({ state: "detached", timeout: 15000 });

  // The settings: version in the updates card, Escape back.
  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Updates" }).click();
  await page.getByText("Tallywick v0.1.2").waitFor({ timeout: 10000 });
  checks.check(true, "the settings show the application version");
  await out.shot(page, "settings-updates");
  await page.keyboard.press("Escape");
  await page.locator(".topbar").waitFor();

  // A recording against the real PulseAudio daemon.
  if (!(await served(page, "start_capture"))) {
    checks.note("start_capture is not served yet: the recording steps are skipped");
  } else if (t.pulse("the recording steps")) {
    const sound = tone(path.join(app.home, "tone.wav"), 12, { rate: 48000, channels: 2, vol: 0.4 });
    const before = await page.locator("[data-meeting-id]").count();
    await page.getByRole("button", { name: "Start recording" }).first().click();
    await page.locator(".rec-label").waitFor({ timeout: 15000 });
    t.play(sound);
    await page.waitForFunction(() => document.querySelector(".timer")?.textContent >= "00:00:04", null, { timeout: 20000 });
    checks.check((await page.locator(".rec-label").textContent()) === "REC", "the top bar shows REC with a running timer");
    await out.shot(page, "recording");
    await page.getByRole("button", { name: "Stop recording" }).click();
    await page.getByText("Recording stopped — processing...").waitFor({ timeout: 30000 });
    await page.waitForFunction((n) => document.querySelectorAll("[data-meeting-id]").length > n, before, { timeout: 30000 });
    const title = await page.locator("[data-meeting-id]").first().locator(".title").textContent();
    checks.check(Boolean(title), `the new meeting is in the list (${title})`);
    await out.shot(page, "new-meeting");
  }

  // The program starts again on the same port (kept in the data folder) with a new token,
  // under the open tab: the tab says so by itself, also after a reload, and the printed
  // address opens it again.
  await app.stop();
  app = await t.app(exe, { env: services.appEnv, home, keepHome: true });
  checks.check(app.url.startsWith(`${origin}/`), `the next start keeps the address's port (${app.url.replace(/\?token=.*/, "")})`);
  const notice = page.getByRole("alertdialog", { name: "Tallywick was restarted" });
  await notice.waitFor({ timeout: 30000 });
  checks.check((await notice.textContent()).includes("Tallywick bridge:"), "an idle tab says the program was restarted and where its new address is");
  await out.shot(page, "restarted");
  await page.reload();
  await notice.waitFor({ timeout: 30000 });
  checks.check(true, "a reload of the old tab says the same, not a bare refusal");
  await page.goto(app.url);
  await page.locator(".topbar").waitFor({ timeout: 30000 });
  checks.check((await notice.count()) === 0 && (await invoke(page, "get_app_mode")).data_dir === app.dataDir, "the new address opens the tab again");
});
