// The settings' update card against a loopback update server, with the program installed by
// the install step (only an installed copy updates itself): "You’re on the latest version."
// for the same version, a newer version found, an install that fails with "No update
// available" when the update is withdrawn first (shown in the notifications panel), then the download with its progress, the signature checked and the
// installation swapped in, ending in "Restart to update".
// Usage: node page_updates.mjs <cmake> <build folder> <fake_services> <output folder>
import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { browserTest } from "./harness.mjs";

const t = browserTest("page_updates.mjs", ["cmake", "build folder", "fake_services", "output folder"]);
const [cmake, buildDir, servicesExe] = t.args;
const { checks, out } = t;
const account = { email: "ann@example.com", password: "correct-horse-battery", name: "Ann Lee" };

// A minisign key pair made here: the public-key block as the configuration holds it, and
// prehashed (BLAKE2b-512) signature blocks as minisign writes them, each with the trusted
// comment the release step gives it (the version and the platform).
const keyId = crypto.randomBytes(8);
const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
const rawPublic = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
const idText = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
const pubkey = Buffer.from(
  `untrusted comment: minisign public key ${idText}\n${Buffer.concat([Buffer.from("Ed"), keyId, rawPublic]).toString("base64")}\n`,
).toString("base64");
function sign(bytes, version) {
  const digest = crypto.createHash("blake2b512").update(bytes).digest();
  const signature = crypto.sign(null, digest, privateKey);
  const trusted = `timestamp:1767225600\tfile:update.tar.gz\ttallywick ${version} ${target}`;
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  const line = Buffer.concat([Buffer.from("ED"), keyId, signature]).toString("base64");
  return Buffer.from(
    `untrusted comment: signature from minisign secret key\n${line}\ntrusted comment: ${trusted}\n${global.toString("base64")}\n`,
  ).toString("base64");
}

const target = `linux-${process.arch === "x64" ? "x86_64" : process.arch === "arm64" ? "aarch64" : process.arch}`;

const work = t.home("tallywick-update-page-");
const installed = path.join(work, "opt", "tallywick");
const install = spawnSync(cmake, ["--install", buildDir, "--prefix", installed], { encoding: "utf8" });
if (install.status !== 0) {
  console.error(`the install step failed:\n${install.stdout}${install.stderr}`);
  process.exit(1);
}

// The loopback update server; the manifest is changed as the test goes.
let manifest = {};
let archive = Buffer.alloc(0);
const server = http.createServer((req, res) => {
  if (req.url === "/latest.json") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(manifest));
  } else if (req.url === "/update.tar.gz") {
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": archive.length });
    res.end(archive);
  } else {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
t.atEnd(() => server.close());
const base = `http://127.0.0.1:${server.address().port}`;
function offer(version) {
  manifest = {
    version,
    notes: `Release ${version}`,
    pub_date: "2026-12-01T10:00:00Z",
    platforms: { [target]: { url: `${base}/update.tar.gz`, signature: sign(archive, version) } },
  };
}

// This installation asks the loopback server, and the release is this same folder repacked
// as version 0.2.0.
const marker = path.join(installed, "installation.json");
const settings = JSON.parse(readFileSync(marker, "utf8"));
settings.updater = { endpoints: [`${base}/latest.json`], pubkey };
writeFileSync(marker, JSON.stringify(settings, null, 2));
const release = path.join(work, "release");
spawnSync("cp", ["-a", installed, release]);
writeFileSync(path.join(release, "installation.json"), JSON.stringify({ ...settings, version: "0.2.0" }, null, 2));
const packed = path.join(work, "release.tar.gz");
spawnSync("tar", ["czf", packed, "-C", release, "."]);
archive = readFileSync(packed);
offer("0.1.2");

const services = await t.services(servicesExe, [account]);
const app = await t.app(path.join(installed, "tallywick"), { env: services.appEnv });
await t.run(async () => {
  const page = await t.open(app, { account, viewport: { width: 1280, height: 800 } });

  await page.keyboard.press("Control+,");
  await page.getByText("Configure your meeting assistant").waitFor();
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Updates" }).click();
  const card = page.locator("section.card", { hasText: "Tallywick v0.1.2" });
  await card.waitFor({ timeout: 30000 });

  // The same version on the server: no update.
  await card.getByRole("button", { name: "Check for updates" }).click();
  await card.getByText("You’re on the latest version.").waitFor({ timeout: 30000 });
  checks.check(true, "the same version on the server: “You’re on the latest version.”");
  await out.shot(page, "no-update");

  // A newer version is found.
  offer("0.2.0");
  await card.getByRole("button", { name: "Check for updates" }).click();
  await card.getByText("Update v0.2.0 is available.").waitFor({ timeout: 30000 });
  checks.check(await card.getByRole("button", { name: "Install update" }).isVisible(), "a newer version is found and offered");
  await out.shot(page, "update-found");

  // Withdrawn before the install: the updater no longer reports it, so the install fails
  // ("No update available") and the card offers it again; the notifications panel shows
  // the failure.
  offer("0.1.2");
  await card.getByRole("button", { name: "Install update" }).click();
  await page.keyboard.press("Escape");
  await page.locator(".topbar").waitFor();
  await page.getByRole("button", { name: "Notifications" }).click();
  const panel = page.getByRole("dialog", { name: "Notifications" });
  await panel.getByText("Update v0.2.0 available").waitFor({ timeout: 30000 });
  await panel.getByText("Update failed — try again later.").waitFor({ timeout: 30000 });
  checks.check(true, "an update withdrawn before the install fails, and the panel says so");
  checks.check(!existsSync(path.join(work, "opt", ".tallywick.previous")), "nothing was installed");
  await out.shot(page, "no-update-available");
  await page.getByRole("button", { name: "Notifications" }).click();

  // Offered again: downloaded, verified and installed, then the restart is offered.
  offer("0.2.0");
  await page.keyboard.press("Control+,");
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Updates" }).click();
  await card.getByText("Update v0.2.0 is available.").waitFor({ timeout: 30000 });
  await card.getByRole("button", { name: "Install update" }).click();
  await card.getByRole("button", { name: "Restart to update" }).waitFor({ timeout: 120000 });
  checks.check(true, "the download and install end in “Restart to update”");
  checks.check(existsSync(path.join(work, "opt", ".tallywick.previous", "tallywick")), "the previous installation waits beside the new one");
  await out.shot(page, "update-installed");
});
