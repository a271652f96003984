// What the browser tests share: the real daemon with its web server on
// 127.0.0.1:7913 in a folder of its own, one Chromium per test file, a
// phone-sized page, and a tiny runner that reports each case.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const ORIGIN = "http://127.0.0.1:7913";
export const SKIP = 77;
const require = createRequire(join(process.env.BROWSER_NPM || ".", "package.json"));
const { chromium } = require("playwright-core");

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// The daemon with a library of `games` ({id, title, script}), each played by
// fake_game with that script (steps one per line).
export async function startDaemon({ games = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "joviad-browser-"));
  for (const sub of ["home", "data", "config", "cache", "games"]) mkdirSync(join(dir, sub));
  writeFileSync(join(dir, "library.json"), JSON.stringify(games.map(({ id, title, script }) => ({
    id, title, min_players: 1, max_players: 4, play_with: "controller_or_phone",
    launch: { command: join(process.env.JOVIAD_BIN_DIR, "fake_game"),
              env: { FAKE_GAME_SCRIPT: script, FAKE_GAME_LOG: join(dir, "games", `${id}.log`), FAKE_GAME_FRAMING: "lines" } },
  }))));
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CACHE_HOME: join(dir, "cache"),
    NO_COLOR: "1",
    JOVIAD_LIBRARY: join(dir, "library.json"),
    JOVIAD_CATALOG: join(dir, "catalog"),
    JOVIAD_INSTALL_DIR: join(dir, "installs"),
    JOVIAD_STORE: join(dir, "store"),
    JOVIAD_TEST_NO_CONTROLLERS: "1",
    JOVIAD_NO_MUSIC: "1",
    JOVIAD_OFFLINE: "1",
    JOVIAD_NO_LOBBY_WATCH: "",
    JOVIAD_NO_PREWARM: "",
    JOVIAD_WEB: "",
    JOVIAD_PLAYER_MEMORY: join(dir, "players.json"),
  };
  const logPath = join(dir, "daemon.log");
  const log = openSync(logPath, "w");
  const child = spawn(join(process.env.JOVIAD_BIN_DIR, "joviad-daemon"), ["127.0.0.1:0"], { env, stdio: ["ignore", log, log] });
  const readLog = () => readFileSync(logPath, "utf8");
  const deadline = Date.now() + 20000;
  while (!readLog().includes("Tavelo Web Server & Studio bound to")) {
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the daemon's web server did not start; its log:\n${readLog()}`);
    }
    await sleep(50);
  }
  return {
    log: readLog,
    // The host's remembered players as the daemon last saved them.
    players: () => JSON.parse(readFileSync(env.JOVIAD_PLAYER_MEMORY, "utf8")),
    async stop() {
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Chromium from Debian (with these further command-line switches); a
// browser that cannot start at all skips the file.
export async function launchBrowser(args = []) {
  try {
    return await chromium.launch({ executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", ...args] });
  } catch (error) {
    console.log(`SKIP: Chromium cannot start here: ${error.message.split("\n")[0]}`);
    process.exit(SKIP);
  }
}

// A phone: 390 × 844 CSS pixels, touch, a mobile user agent's layout.
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

export function screenshotPath(name) {
  const dir = process.env.BROWSER_ARTIFACTS || join(tmpdir(), "joviad-browser-screenshots");
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

// Runs the cases in order; every one runs, the process fails if any did.
export async function run(cases, { before, after }) {
  let failed = 0;
  const context = await before();
  try {
    for (const [name, body] of cases) {
      const started = Date.now();
      try {
        await body(context);
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failed += 1;
        console.log(`FAIL ${name}\n${error.stack || error}`);
      }
    }
  } finally {
    await after(context);
  }
  process.exit(failed || process.exitCode ? 1 : 0);
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}
export function expectEqual(actual, wanted, what) {
  const [a, w] = [JSON.stringify(actual), JSON.stringify(wanted)];
  if (a !== w) throw new Error(`${what}: got ${a}, wanted ${w}`);
}

// Generous limits: a loaded machine can take seconds over a step; a wait
// ends as soon as its condition holds.
const PATIENCE = 30000;

// A request to the daemon's web server from the test itself: its status and
// JSON answer (null for none).
export const api = async (page, method, path, body) => {
  const response = await page.request.fetch(`${ORIGIN}${path}`, {
    method, headers: body === undefined ? {} : { "Content-Type": "application/json" },
    data: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status(), body: response.status() === 204 ? null : await response.json().catch(() => null) };
};
// Asks `read` again until `holds` takes its answer (the server reaching a
// state), and gives that answer.
export async function until(read, holds, what) {
  const deadline = Date.now() + PATIENCE;
  for (;;) {
    const value = await read();
    if (holds(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what}: still ${JSON.stringify(value)}`);
    await sleep(100);
  }
}
export const waitForText = (locator, text) => locator.filter({ hasText: text }).first().waitFor({ timeout: PATIENCE });
// Every toast text a page showed, in order, recorded as it appears: a toast
// lives 8 s, and under load the test can reach its check later than that.
export const recordToasts = (context) => context.addInitScript(() => {
  window.joviadTestToasts = [];
  let show = null;
  Object.defineProperty(window, "showToast", {
    configurable: true,
    get: () => show,
    set: (shell) => { show = (text) => { window.joviadTestToasts.push(String(text)); return shell(text); }; },
  });
});
// Waits for a toast with this text shown since the last one taken, and takes it.
export const toast = (page, text) => page.waitForFunction((wanted) => {
  const shown = window.joviadTestToasts || [];
  const at = shown.findIndex((t) => t.includes(wanted));
  if (at < 0) return false;
  shown.splice(0, at + 1);
  return true;
}, text, { timeout: PATIENCE, polling: 50 });

// The daemon, a browser and a phone-sized page with its toasts recorded and
// its uncaught errors collected; `prepare` may set up the context (routes
// stood in) before the page opens; `options` go to startDaemon.
export async function openPhonePage(prepare = async () => {}, options = {}) {
  const daemon = await startDaemon(options);
  const browser = await launchBrowser();
  const context = await browser.newContext(PHONE);
  context.setDefaultTimeout(PATIENCE);
  await recordToasts(context);
  await prepare(context);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  return { daemon, browser, page, errors };
}

// Ends what openPhonePage started; errors the page threw fail the run.
export async function closePhonePage({ daemon, browser, errors }) {
  await browser.close();
  await daemon.stop();
  if (errors.length) {
    console.log(`FAIL the page threw:\n${errors.join("\n")}`);
    process.exitCode = 1;
  }
}
