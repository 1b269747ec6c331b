// The page's Content-Security-Policy: the page says what it may load (its own modules,
// style sheet, icon, commands, events and audio, the account picture from the account
// service alone), loads and works under it with no violation across its views (the account
// view signed in, the meetings, the insights, the settings), and what is not its own is
// refused: a stored picture from another origin is not shown, and an image or script from
// elsewhere and an inline script put into the page are blocked.
// Usage: node page_guard.mjs <tallywick> <fake_services> <output folder>
import { browserTest, newPage, signInIfGated, sql } from "./harness.mjs";

const t = browserTest("page_guard.mjs", ["tallywick", "fake_services", "output folder"]);
const [exe, servicesExe] = t.args;
const { checks, out } = t;
const account = { email: "ann@example.com", password: "correct-horse-battery", name: "Ann Lee" };

const services = await t.services(servicesExe, [account]);
const app = await t.app(exe, { env: services.appEnv });
const serviceOrigin = new URL(services.api_base).origin;
const elsewhere = "http://127.0.0.1:9";

await t.run(async () => {
  const page = await newPage(await t.browser());
  // Every violation the page reports, and every console line that tells of one.
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    );
  });
  const consoleLines = [];
  page.on("console", (m) => {
    if (/content security policy|refused to/i.test(m.text())) consoleLines.push(m.text());
  });
  const violations = async () => page.evaluate(() => window.__violations.splice(0));

  const response = await page.goto(app.url);
  const policy = response.headers()["content-security-policy"] ?? "";
  const directives = Object.fromEntries(
    policy
      .split(";")
      .map((d) => d.trim().split(/\s+/))
      .filter((d) => d[0])
      .map(([name, ...values]) => [name, values.join(" ")]),
  );
  const expected = {
    "default-src": "'none'",
    "script-src": "'self'",
    "style-src-elem": "'self'",
    "style-src-attr": "'unsafe-inline'",
    "img-src": `'self' ${serviceOrigin}`,
    "media-src": "'self'",
    "connect-src": "'self'",
    "font-src": "'self' data:",
    "object-src": "'none'",
    "base-uri": "'none'",
    "form-action": "'none'",
    "frame-ancestors": "'none'",
  };
  for (const [name, value] of Object.entries(expected))
    checks.check(directives[name] === value, `the page's policy has ${name} ${value} (${directives[name] ?? "absent"})`);

  // The page under its policy: signed in through the gate, then its views.
  await page.locator(".topbar, .settings-view").first().waitFor({ timeout: 30000 });
  await signInIfGated(page, account, checks);
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  for (const view of ["Meetings", "Insights", "Home"]) {
    await page.getByRole("button", { name: view, exact: true }).first().click();
    await page.waitForTimeout(300);
  }
  await page.getByRole("button", { name: "Open settings" }).first().click();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Account" }).click();
  await page.getByText("Cloud Account").waitFor({ timeout: 15000 });
  checks.check(await page.getByText(account.email).first().isVisible(), "the account view shows the linked account");
  await out.shot(page, "account-under-policy");
  let seen = await violations();
  checks.check(seen.length === 0 && consoleLines.length === 0,
    `no violation while the page loads and its views open (${[...seen, ...consoleLines].join(" | ") || "none"})`);

  // A stored picture of the service's own origin is asked for; one from elsewhere is refused
  // by the page itself (an older version kept any address the service sent).
  const setPicture = (picture) =>
    sql(app.dataDir, `UPDATE sync_state SET value = json_set(value, '$.picture', '${picture}') WHERE key = 'account';`);
  setPicture(`${serviceOrigin}/avatars/ann.png`);
  await page.reload();
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  await page.locator("img.avatar").first().waitFor({ state: "attached", timeout: 15000 });
  await page.waitForTimeout(500);
  seen = await violations();
  checks.check(seen.length === 0, `a picture of the service's own origin is allowed (${seen.join(" | ") || "no violation"})`);
  const asked = await services.requestCount("/avatars/ann.png");
  checks.check(asked >= 1, `the picture was asked of the service (${asked} requests)`);

  // One from elsewhere (an older version kept any address the service sent) is not handed
  // to the page, which shows the initial instead; and an image from elsewhere put into the
  // page is refused by the policy itself.
  setPicture(`${elsewhere}/tracker.png`);
  await page.reload();
  await page.locator(".topbar").waitFor({ timeout: 15000 });
  await page.getByText(account.name).first().waitFor({ timeout: 15000 });
  const avatars = await page.locator("img.avatar").count();
  checks.check(avatars === 0, `a stored picture from another origin is not shown (${avatars} pictures)`);
  await out.shot(page, "picture-from-elsewhere-not-shown");
  await page.evaluate((from) => {
    const img = document.createElement("img");
    img.src = `${from}/tracker.png`;
    document.body.append(img);
  }, elsewhere);
  await page.waitForTimeout(500);
  seen = await violations();
  checks.check(seen.some((v) => v.startsWith("img-src") && v.includes("127.0.0.1:9")),
    `an image from another origin is refused by the page (${seen.join(" | ") || "nothing refused"})`);

  // Scripts that are not the page's own never run.
  const ran = await page.evaluate(async (from) => {
    window.__ran = [];
    const inline = document.createElement("script");
    inline.textContent = "window.__ran.push('inline')";
    document.head.append(inline);
    const remote = document.createElement("script");
    remote.src = `${from}/evil.js`;
    document.head.append(remote);
    await new Promise((r) => setTimeout(r, 300));
    return window.__ran;
  }, elsewhere);
  seen = await violations();
  checks.check(ran.length === 0 && seen.some((v) => v === "script-src-elem inline"),
    `an inline script added to the page does not run (${JSON.stringify(ran)})`);
  checks.check(seen.some((v) => v.startsWith("script-src-elem") && v.includes("127.0.0.1:9")),
    `a script from elsewhere is refused (${seen.join(" | ")})`);
});
