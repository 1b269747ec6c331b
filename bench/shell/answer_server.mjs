// A reference for commands called from the page: answers POST /ipc/<command> at once with
// bytes recorded from the program beforehand, and GET with an empty page. What a call from
// the page takes against it is the browser's and the connection's own cost.
//   node bench/shell/answer_server.mjs DIR   (DIR/<command>.json are the answers)
import http from "node:http";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

const dir = process.argv[2];
const answers = Object.fromEntries(
  readdirSync(dir)
    .filter((f) => f.endsWith(".json"))
    .map((f) => [path.basename(f, ".json"), readFileSync(path.join(dir, f))]),
);
const server = http.createServer((req, res) => {
  req.on("data", () => {});
  req.on("end", () => {
    if (req.method === "GET") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>answers</title>");
      return;
    }
    const body = answers[req.url.replace(/^\/ipc\//, "")];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": body.length });
    res.end(body);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => console.log(`answers at port ${server.address().port}`));
