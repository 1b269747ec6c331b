// The settings' update card of a copy that the system's package manager installed (the
// Debian package's installation file says "kind": "package"): the card says, as
// information, that its updates come through the package manager, and no update server is
// asked.
// Usage: node page_package.mjs <cmake> <build folder> <fake_services> <output folder>
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { browserTest } from "./harness.mjs";

const t = browserTest("page_package.mjs", ["cmake", "build folder", "fake_services", "output folder"]);
const [cmake, buildDir, servicesExe] = t.args;
const { checks, out } = t;
const account = { email: "ann@example.com", password: "correct-horse-battery", name: "Ann Lee" };

const work = t.home("tallywick-package-page-");
const installed = path.join(work, "opt", "tallywick");
const install = spawnSync(cmake, ["--install", buildDir, "--prefix", installed], { encoding: "utf8" });
if (install.status !== 0) {
  console.error(`the install step failed:\n${install.stdout}${install.stderr}`);
  process.exit(1);
}

// An update server that counts what it is asked; the copy names it, as a deployment would.
let asked = 0;
const server = http.createServer((req, res) => {
  asked += 1;
  res.writeHead(404);
  res.end();
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
t.atEnd(() => server.close());
const marker = path.join(installed, "installation.json");
const settings = JSON.parse(readFileSync(marker, "utf8"));
settings.kind = "package";
settings.updater = { endpoints: [`http://127.0.0.1:${server.address().port}/latest.json`] };
writeFileSync(marker, JSON.stringify(settings, null, 2));

const services = await t.services(servicesExe, [account]);
const app = await t.app(path.join(installed, "tallywick"), { env: services.appEnv });
await t.run(async () => {
  const page = await t.open(app, { account, viewport: { width: 1280, height: 800 } });
  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Updates" }).click();
  const card = page.locator("section.card", { hasText: "Tallywick v0.1.2" });
  await card.waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Check for updates" }).focus();
  await page.keyboard.press("Enter");
  await card.getByText("was installed by your system’s package manager").waitFor({ timeout: 30000 });
  const text = (await card.innerText()).replace(/\s+/g, " ");
  checks.check(text.includes(`(in ${installed})`), "the card names the package's folder");
  checks.check(text.includes("sudo apt update && sudo apt upgrade"), "the card says how the package manager updates it");
  checks.check(!text.includes("Update check failed"), "it is told as information, not as a failure");
  checks.check(asked === 0, "no update server was asked");
  await out.shot(page, "package-managed");
});
