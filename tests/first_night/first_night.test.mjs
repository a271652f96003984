// The night of the first command, as a person meets it: the daemon started
// by scripts/start-night with the sample library and lobby of docs/, a phone
// that opens the join link the daemon logged, is seated by the sample lobby,
// picks the game played with phones and sees it start.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PHONE, expect, expectEqual, launchBrowser, recordToasts, run, screenshotPath, toast } from "../browser/harness.mjs";

const PATIENCE = 60000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Waits until the log holds a line matching `pattern`; answers the match.
async function logged(night, pattern, what) {
  const deadline = Date.now() + PATIENCE;
  for (;;) {
    const found = night.log().match(pattern);
    if (found) return found;
    if (night.child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`the log never showed ${what}; the log:\n${night.log()}`);
    }
    await sleep(50);
  }
}

// The night as scripts/run-daemon starts it once the daemon is built: no
// library, no web or lobby settings given. Only the home folders are the
// test's own, and controllers and host music stay off.
function startNight() {
  const dir = mkdtempSync(join(tmpdir(), "joviad-first-night-"));
  for (const sub of ["home", "data", "config", "cache"]) mkdirSync(join(dir, sub));
  const env = {
    PATH: process.env.PATH || "/usr/bin:/bin",
    BUILD_DIR: process.env.BUILD_DIR,
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CACHE_HOME: join(dir, "cache"),
    NO_COLOR: "1",
    JOVIAD_TEST_NO_CONTROLLERS: "1",
    JOVIAD_NO_MUSIC: "1",
  };
  const logPath = join(dir, "night.log");
  const out = openSync(logPath, "w");
  const child = spawn(join(process.env.JOVIAD_TOP, "scripts", "start-night"), [], { env, stdio: ["ignore", out, out] });
  return { dir, child, log: () => readFileSync(logPath, "utf8") };
}

async function stopNight(night) {
  if (night.child.exitCode === null) {
    night.child.kill("SIGTERM");
    await new Promise((done) => (night.child.exitCode !== null ? done() : night.child.once("exit", done)));
  }
  console.log(`--- the night's log ---\n${night.log()}`);
  rmSync(night.dir, { recursive: true, force: true });
}

const cases = [
  ["the start-up log says how phones join, and that the night is offline", async ({ night, link }) => {
    expect(night.log().includes("offline night: no cloud bridge"), "the offline line");
    expect(/room_code="?[A-Z0-9]{6}/.test(night.log()), "the room code");
    expect(link.startsWith("http://127.0.0.1:7913/?r="), `the join link: ${link}`);
    expect(/qr="?http:\/\/127\.0\.0\.1:7913\/qr/.test(night.log()), "the QR address");
    await logged(night, /sample-lobby: ready/, "the sample lobby ready");
  }],

  ["a phone opens the join link, is seated by the sample lobby, picks the phone game and it starts", async ({ night, link, page }) => {
    await page.goto(link);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    await logged(night, /sample-lobby: seated .* on their phone/, "the lobby seating the phone");
    await logged(night, /phone seated/, "the phone seated");
    const profile = await page.evaluate(() => localStorage.getItem("joviad_profile_id"));
    const session = await (await page.request.get(`http://127.0.0.1:7913/api/profiles/${profile}/session`)).json();
    expectEqual(session.linked, true, "the profile is linked to a party player");

    // Seated: the page offers the night's playlist, where the phone game is picked.
    await page.click('.site-links a[href="/studio#session"]');
    await page.locator("#tab-playlist").waitFor();
    await page.click('[aria-label="Open Phone Hello"]');
    await page.locator("#playlist-game").waitFor();
    await page.screenshot({ path: screenshotPath("first-night-game") });
    await page.click("#playlist-game-play");
    if (await page.locator("#playlist-game-confirm").isVisible()) await page.click("#playlist-game-play");
    await toast(page, "Phone Hello starts as soon as it has loaded");
    await logged(night, /game session started game="?phone-hello/, "the phone game's session starting");
    await logged(night, /hello-game: playing/, "the phone game playing");
    const now = await (await page.request.get(`http://127.0.0.1:7913/api/profiles/${profile}/session`)).json();
    expectEqual(now.current && now.current.game, "phone-hello", "the phone's current game");
  }],
];

await run(cases, {
  async before() {
    const night = startNight();
    const context = { night, browser: null };
    try {
      const [, link] = await logged(night, /join_link="?([^"\s]+)/, "the join link");
      context.link = link;
      context.browser = await launchBrowser();
      const phone = await context.browser.newContext(PHONE);
      phone.setDefaultTimeout(PATIENCE);
      await recordToasts(phone);
      context.page = await phone.newPage();
    } catch (error) {
      await stopNight(night);
      throw error;
    }
    return context;
  },
  async after({ night, browser }) {
    if (browser) await browser.close();
    await stopNight(night);
  },
});
