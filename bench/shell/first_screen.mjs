// The page as chromium sees it, against a plain static server on the same files: the first
// screen (first contentful paint and the load event) of a fresh browser context, and
// list_meetings (50 of the library's meetings) and one meeting's detail called from the page
// on its kept-alive connection, against a server that answers them at once with the program's
// recorded answers (bench/shell/answer_server.mjs: the browser's own cost). Runs are interleaved (static, program, baseline, static, ...) and medians
// printed, with the ratios to the static server.
//
//   node bench/shell/first_screen.mjs --exe build-bench/src/app/tallywick [--baseline-exe OTHER]
//        [--home DIR] [--detail-id 10001] [--runs 15]
//
// --home is a home folder to copy for each program (a library made by bench_page_bridge
// with TALLYWICK_BENCH_KEEP_LIBRARY=DIR, whose "home" folder it is); without it each
// program starts over an empty library. --detail-id names the meeting whose detail is read
// (in bench_page_bridge's library, 10001 is the one with 10,000 segments).
import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const require = createRequire(path.join(repo, "web", "package.json"));
const playwright = require("playwright-core");

const argv = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const runs = Number(opt("--runs", "15"));
const detailId = opt("--detail-id") ? Number(opt("--detail-id")) : opt("--home") ? 10001 : 0;
const dist = path.join(repo, "web", "dist");

function firstMatch(stream, pattern, what) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${what}: no address in time:\n${out}`)), 120000);
    stream.on("data", (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

async function startProgram(label, exe) {
  const home = mkdtempSync(path.join(tmpdir(), `tallywick-first-screen-${label}-`));
  const template = opt("--home");
  if (template) cpSync(template, home, { recursive: true });
  const env = { ...process.env, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), TALLYWICK_LOG: "warn" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(exe, ["--serve"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const m = await firstMatch(child.stdout, /http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]{64})/, label);
  return {
    label,
    origin: `http://127.0.0.1:${m[1]}`,
    token: m[2],
    stop: () => {
      child.kill("SIGTERM");
      rmSync(home, { recursive: true, force: true });
    },
  };
}

async function startStatic() {
  const child = spawn("python3", ["-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory", dist], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const m = await firstMatch(child.stdout, /port (\d+)/, "static server");
  return { label: "static", origin: `http://127.0.0.1:${m[1]}`, stop: () => child.kill("SIGTERM") };
}

// The program's answers to the calls measured, served by a server of their own.
async function startAnswers(program, calls) {
  const dir = mkdtempSync(path.join(tmpdir(), "tallywick-first-screen-answers-"));
  for (const [command, args] of calls) {
    const r = await fetch(`${program.origin}/ipc/${command}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tallywick-Token": program.token },
      body: JSON.stringify(args),
    });
    if (!r.ok) throw new Error(`${command}: ${r.status} ${await r.text()}`);
    writeFileSync(path.join(dir, `${command}.json`), Buffer.from(await r.arrayBuffer()));
  }
  const child = spawn(process.execPath, [path.join(here, "answer_server.mjs"), dir], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const m = await firstMatch(child.stdout, /port (\d+)/, "answer server");
  return {
    label: "answers",
    origin: `http://127.0.0.1:${m[1]}`,
    callsOnly: true,
    stop: () => {
      child.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The program's first load carries the token in its address, as the desktop window's does.
const pageUrl = (server) => (server.token ? `${server.origin}/?token=${server.token}` : `${server.origin}/`);

// One fresh context (empty cache): the page's first paint and load event, in ms.
async function firstScreen(browser, server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageUrl(server), { waitUntil: "load" });
  await page.waitForFunction(() => performance.getEntriesByName("first-contentful-paint").length > 0, null, {
    timeout: 10000,
  }).catch(() => {});
  const t = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const fcp = performance.getEntriesByName("first-contentful-paint")[0];
    return { load: nav.loadEventEnd - nav.startTime, fcp: fcp ? fcp.startTime : NaN };
  });
  await context.close();
  return t;
}

// One command from the page, 20 calls one after another: the medians in ms of the whole
// call as the page's script sees it (fetch and reading the answer) and of its network part
// as the browser's resource timing gives it (request sent to answer received).
async function callFromPage(browser, server, command, args) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(pageUrl(server), { waitUntil: "load" });
  const ms = await page.evaluate(
    async ({ command, args, token }) => {
      const call = () =>
        fetch(`/ipc/${command}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", ...(token ? { "X-Tallywick-Token": token } : {}) },
          body: JSON.stringify(args),
        }).then(async (r) => {
          if (!r.ok) throw new Error(`${command}: ${r.status} ${await r.text()}`);
          return r.json();
        });
      await call();
      performance.clearResourceTimings();
      const times = [];
      for (let i = 0; i < 20; i++) {
        const t0 = performance.now();
        await call();
        times.push(performance.now() - t0);
      }
      const network = performance
        .getEntriesByType("resource")
        .filter((e) => e.name.endsWith(`/ipc/${command}`))
        .map((e) => e.responseEnd - e.requestStart);
      const mid = (v) => v.sort((a, b) => a - b)[v.length >> 1];
      return { total: mid(times), network: mid(network) };
    },
    { command, args, token: server.token },
  );
  await context.close();
  return ms;
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const calls = [["list_meetings", { limit: 50, offset: 0 }]];
if (detailId) calls.push(["get_meeting", { id: detailId }]);
const servers = [await startStatic(), await startProgram("program", opt("--exe"))];
if (opt("--baseline-exe")) servers.push(await startProgram("baseline", opt("--baseline-exe")));
servers.push(await startAnswers(servers[1], calls));
const browser = await playwright.chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  for (const s of servers) if (!s.callsOnly) await firstScreen(browser, s);  // warm-up
  const results = Object.fromEntries(servers.map((s) => [s.label, { load: [], fcp: [], list: [], detail: [] }]));
  for (let i = 0; i < runs; i++) {
    for (const s of servers) {
      if (!s.callsOnly) {
        const t = await firstScreen(browser, s);
        results[s.label].load.push(t.load);
        results[s.label].fcp.push(t.fcp);
      }
      if (s.label !== "static") {
        results[s.label].list.push(await callFromPage(browser, s, ...calls[0]));
        if (detailId) results[s.label].detail.push(await callFromPage(browser, s, ...calls[1]));
      }
    }
  }
  const base = results.static;
  for (const s of servers) {
    const r = results[s.label];
    const line = s.callsOnly ? [`${s.label.padEnd(9)} (the same answers, sent at once)`] : [
      `${s.label.padEnd(9)} first paint ${median(r.fcp).toFixed(1)} ms (${(median(r.fcp) / median(base.fcp)).toFixed(2)}x static)`,
      `load ${median(r.load).toFixed(1)} ms (${(median(r.load) / median(base.load)).toFixed(2)}x static)`,
    ];
    const call = (v) =>
      `${median(v.map((x) => x.total)).toFixed(2)} ms (network ${median(v.map((x) => x.network)).toFixed(2)} ms)`;
    if (r.list.length) line.push(`list_meetings from the page ${call(r.list)}`);
    if (r.detail.length) line.push(`get_meeting ${detailId} from the page ${call(r.detail)}`);
    console.log(line.join(", "));
  }
  console.log(`medians of ${runs} interleaved runs`);
} finally {
  await browser.close();
  for (const s of servers) s.stop();
}
