// Releases for the update tests: the updater's loopback release server, answering for the test
// build's release hosts, with the package tool's archives published under signed receipts.
//
// CTest names what it uses:
//   VARDENNE_RELEASE_SERVER   the server script
//   VARDENNE_TEST_PKI         the test build's certificates and its receipt signing key
//   VARDENNE_RELEASE_SIGNER   the release signing tool
//   VARDENNE_PACKAGE_FIXTURES the package tool's archives
import { execFileSync, spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";

import { cleanUp, closeBrowser, launchBrowser, packageFixture, settings } from "./harness.mjs";

// The test build's release hosts and repository.
const API = "api.vardenne.test";
const WEB = "web.vardenne.test";
const REPOSITORY = "vardenne-test/quill";
const LIST_PATH = `/repos/${REPOSITORY}/releases?per_page=100`;
const ARCHIVE = "vardenne-quill-windows.zip";
const RECEIPT = "release-verification.json";
const SIGNATURE = "release-verification.json.sig";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the update tests through CTest`);
  return value;
}

const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");
const assetPath = (tag, name) => `/${REPOSITORY}/releases/download/${tag}/${name}`;

// Starts the server; `stop` ends it. `environment` is what the launcher needs to reach it.
export async function releaseServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vardenne-releases-"));
  const pki = required("VARDENNE_TEST_PKI");
  const config = path.join(dir, "server.json");
  let routes = [];
  let files = 0;
  // Held archives go on once this file exists.
  const released = path.join(dir, "released");
  const write = () => {
    const next = `${config}.next`;
    fs.writeFileSync(next, JSON.stringify({ cert: path.join(pki, "server.pem"), key: path.join(pki, "server.key"), routes }));
    fs.renameSync(next, config);
  };
  const body = (bytes) => {
    const file = path.join(dir, `body-${files++}`);
    fs.writeFileSync(file, bytes);
    return file;
  };
  write();
  const child = spawn(settings.python, [required("VARDENNE_RELEASE_SERVER"), config, path.join(dir, "requests.log")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    child.on("exit", () => reject(new Error("the release server ended")));
  });
  return {
    environment: { VARDENNE_UPDATE_TEST_ROUTES: `::127.0.0.1:${port}` },
    // Replaces the release list with these releases: each { tag, published, variant, pace, hold }
    // publishes the fixture package `variant` under a receipt signed for `tag`; `pace`
    // ([bytes, seconds]) sends its archive slowly; `hold` (bytes) sends that much of it and the
    // rest only after `release()`.
    publish(releases) {
      routes = [];
      fs.rmSync(released, { force: true });
      const entries = releases.map(({ tag, published, variant, pace, hold }) => {
        const pkg = packageFixture(variant);
        const archive = fs.readFileSync(pkg.archive);
        const receipt = Buffer.from(JSON.stringify({
          source_revision: pkg.identity.source_revision,
          runtime_build: { game_profile: "vardenne", runtime_abi: "vardenne-native-1", runtime_sha256: pkg.identity.runtime_sha256 },
          archive: ARCHIVE,
          archive_sha256: pkg.identity.sha256,
          archive_bytes: archive.length,
        }, null, 2));
        const receiptFile = body(receipt);
        const signature = execFileSync(required("VARDENNE_RELEASE_SIGNER"), ["sign", path.join(pki, "release.pem"), tag, receiptFile]);
        const assets = [[ARCHIVE, archive, pace, hold], [RECEIPT, receipt], [SIGNATURE, signature]];
        for (const [name, bytes, slow, held] of assets) {
          const route = { host: WEB, path: assetPath(tag, name), status: 200, headers: {}, body_file: body(bytes) };
          if (slow) route.pace = slow;
          if (held) route.hold = [held, released];
          routes.push(route);
        }
        return {
          tag_name: tag,
          draft: false,
          published_at: published,
          assets: assets.map(([name, bytes]) => ({
            name,
            size: bytes.length,
            digest: `sha256:${sha256(bytes)}`,
            browser_download_url: `https://${WEB}${assetPath(tag, name)}`,
          })),
        };
      });
      routes.push({ host: API, path: LIST_PATH, status: 200, headers: {}, body_file: body(JSON.stringify(entries)) });
      write();
    },
    // Sends the rest of the held archives, now and from now on.
    release() {
      fs.writeFileSync(released, "");
    },
    // The release list answers 404 from now on.
    withdraw() {
      routes = routes.filter((r) => r.path !== LIST_PATH);
      write();
    },
    stop() {
      child.stdin.end();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The browser and a release server for the tests of one file: `releases.server` is the server
// once the tests run; both end, and the installations go, after the last test.
export function useReleases() {
  const releases = { server: null };
  before(async () => {
    await launchBrowser();
    releases.server = await releaseServer();
  });
  after(async () => {
    await closeBrowser();
    if (releases.server) releases.server.stop();
    cleanUp();
  });
  return releases;
}

// The updates panel's status line, and one of its buttons by its text.
export const updatesLine = (page) => page.locator("#updates .update-line");
export const updatesButton = (page, name) => page.locator("#updates").getByRole("button", { name, exact: true });
