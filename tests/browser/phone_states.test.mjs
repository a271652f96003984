// The phone page telling what really happened, in Chromium against the real
// daemon: a browser that keeps no storage, the face editor on a 320 × 640
// screen, a join by code until the lobby seats the phone, every link of the
// page, saves made while the host could not be reached, two phones
// pressing Play at once, a Wi-Fi drop on the playlist, a restart of the TV
// and a random name nobody in the party has.
import {
  ORIGIN, PHONE, api, closePhonePage, expect, expectEqual, openPhonePage, recordToasts, run, screenshotPath, startDaemon,
  toast, until, waitForText,
} from "./harness.mjs";

const statusLine = (page) => page.locator("#status-msg");
const profileId = (page) => page.evaluate(() => localStorage.getItem("joviad_profile_id"));
const session = async (page, profile) => (await api(page, "GET", `/api/profiles/${profile}/session`)).body;
const roomCode = async (page) => (await api(page, "GET", "/api/player-links")).body.room.room_code;
const WAITING = "It is sent as soon as Tavelo answers.";
const OFFLINE = "the phone is offline. It is sent once the phone is back on the network.";
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
// This test's network namespace has no route out, so Chromium's own
// navigator.onLine reads false all along. The page is told what a phone's
// browser says instead: online, until the test takes the phone off the
// network (its requests then fail for real) and the browser says so.
const phoneNetwork = () => Object.defineProperty(Navigator.prototype, "onLine", {
  configurable: true, get: () => window.joviadTestOnline !== false,
});
async function setPhoneOnline(page, online) {
  await page.context().setOffline(!online);
  await page.evaluate((on) => {
    window.joviadTestOnline = on;
    window.dispatchEvent(new Event(on ? "online" : "offline"));
  }, online);
}

// Games that load at once (fake_game answers every prepare with ready).
const GAMES = [["a", "Alpha"], ["b", "Bravo"], ["c", "Comet"], ["d", "Delta"]].map(([id, title]) => ({
  id, title, script: "autoready\nhello\nhang",
}));

// Types a code into the scanner's form.
async function typeCode(page, code) {
  await page.click("#shell-join");
  await page.locator("#qr-scanner").waitFor();
  await page.fill("#room-code", "");
  await page.locator("#room-code").pressSequentially(code);
}

// A second phone: a context of its own, so a profile of its own.
async function secondPhone(browser, init) {
  const context = await browser.newContext(PHONE);
  await recordToasts(context);
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  return { context, page };
}

await run([
  ["a browser that keeps no storage says so, and what to do, instead of blaming the code", async ({ page, browser }) => {
    const code = await roomCode(page);
    const browsers = [
      ["blocked", () => Object.defineProperty(window, "localStorage", { get() { throw new DOMException("denied", "SecurityError"); } })],
      ["full", () => { Storage.prototype.setItem = () => { throw new DOMException("full", "QuotaExceededError"); }; }],
    ];
    for (const [what, init] of browsers) {
      const phone = await secondPhone(browser, init);
      await phone.page.goto(`${ORIGIN}/`);
      await waitForText(phone.page.locator("#room-status"), "keeps no storage");
      await typeCode(phone.page, code);
      await toast(phone.page, "This browser keeps no storage for this page");
      const told = await phone.page.evaluate(() => window.joviadTestToasts.join(" | "));
      expect(!told.includes("Check the code"), `${what}: the toasts were ${told}`);
      await phone.context.close();
    }
  }],

  ["on a 320 × 640 screen the face dialog shows the grid and the colours together", async ({ page }) => {
    await page.setViewportSize({ width: 320, height: 640 });
    await page.goto(`${ORIGIN}/`);
    await waitForText(statusLine(page), "Saved on your phone");
    await page.click("#grid-tap");
    await page.locator("#face-dialog").waitFor();
    const fit = await page.evaluate(() => {
      const dialog = document.getElementById("face-dialog");
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const [grid, colours] = [box("pixel-grid"), box("palette-swatches")];
      return { grid: [grid.top, grid.bottom, grid.width], colours: [colours.top, colours.bottom],
               scrolls: dialog.scrollHeight > dialog.clientHeight, height: window.innerHeight };
    });
    await page.screenshot({ path: screenshotPath("20-face-dialog-320") });
    expect(!fit.scrolls, `the dialog scrolls: ${JSON.stringify(fit)}`);
    expect(fit.grid[0] >= 0 && fit.colours[1] <= fit.height, `grid and colours on the screen: ${JSON.stringify(fit)}`);
    expect(fit.grid[2] >= 200, `the grid is ${fit.grid[2]} px wide`);
    await page.click("#face-dialog-done");
    await page.setViewportSize(PHONE.viewport);
  }],

  ["a join by code is told when the lobby seats the phone, and a refused or used code is not offered again", async ({ page }) => {
    await page.goto(`${ORIGIN}/`);
    await waitForText(statusLine(page), "Saved on your phone");
    const me = await profileId(page);
    await typeCode(page, "ZZZZZZ");
    await toast(page, "Could not join this room. Check the code");
    expectEqual(await page.inputValue("#room-code"), "", "the field after a refused code");
    await page.keyboard.press("Escape");
    const code = await roomCode(page);
    await typeCode(page, code);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    // The lobby seats the waiting phone.
    expectEqual((await api(page, "POST", "/api/local-room/phone-seat", { profile: me })).status, 204, "the phone seat");
    await toast(page, "Connected! Your saved character now follows your controller.");
    expect((await session(page, me)).linked, "the phone is in the night");
    expectEqual(await page.inputValue("#room-code"), "", "the field once the code was used");
    expectEqual(await page.locator("#room-code-slots span").allTextContents(), [..."······"], "the slots");
  }],

  ["no link of the page leads to a page the server does not have", async ({ page }) => {
    await page.click('.site-links a[href="/studio#session"]');
    await page.locator("#playlist-list .playlist-row").first().waitFor();
    await page.locator("#playlist-list .playlist-row").nth(1).locator('[aria-label^="Open "]').click();
    await page.locator("#playlist-game").waitFor();
    const inPage = await page.evaluate(() => [...document.querySelectorAll("a[href]")].map((a) => a.href));
    await page.click("#playlist-game-close");
    await page.click('button[aria-label="Open menu"]');
    // The menu opens once drawn: Escape before then would leave it open over
    // the next test's page.
    const menu = page.locator("dialog.menu");
    await menu.waitFor();
    const inMenu = await menu.locator("a").evaluateAll((links) => links.map((a) => a.href));
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    const links = [...new Set([...inPage, ...inMenu].map((href) => href.split("#")[0]))];
    expect(links.some((href) => href.endsWith("/catalog")), `the store links: ${links.join(", ")}`);
    const broken = [];
    for (const href of links) {
      const url = new URL(href);
      if (url.origin !== ORIGIN) {
        if (url.origin !== "https://tavelo.app") broken.push(`${href} (another site)`);
        continue;
      }
      const status = (await page.request.get(href)).status();
      if (status >= 400) broken.push(`${href} (${status})`);
    }
    expectEqual(broken, [], "links that lead nowhere");
  }],

  ["a rename the host did not take is sent when the network returns, or at the next session poll", async ({ page }) => {
    const me = await profileId(page);
    await page.click('.site-links a[href="/studio"]');
    await page.locator("#player-name").waitFor();
    // Offline, then back: the browser says the network returned. Meanwhile
    // the phone is said to be offline, not the TV.
    await setPhoneOnline(page, false);
    await page.fill("#player-name", "Offline");
    await waitForText(statusLine(page), OFFLINE);
    await setPhoneOnline(page, true);
    await until(() => session(page, me), (s) => s.player_name === "Offline", "the party's name after the network returned");
    await waitForText(statusLine(page), "✓ Synced to your character");
    // The host does not answer the save, then answers again.
    const refuse = (route) => (route.request().method() === "POST" ? route.abort() : route.continue());
    await page.route("**/api/profiles", refuse);
    await page.fill("#player-name", "Unanswered");
    await waitForText(statusLine(page), WAITING);
    await page.unroute("**/api/profiles", refuse);
    await until(() => session(page, me), (s) => s.player_name === "Unanswered", "the party's name after the next poll");
    await waitForText(statusLine(page), "✓ Synced to your character");
  }],

  ["two phones pressing Play at once are each told what became of their own game", async ({ page, browser }) => {
    const other = await secondPhone(browser);
    await other.page.goto(`${ORIGIN}/`);
    await waitForText(statusLine(other.page), "Saved on your phone");
    const otherId = await profileId(other.page);
    expectEqual((await api(page, "POST", "/api/local-room/join", { code: await roomCode(page), profile: otherId })).status, 204,
                "the second phone's join");
    expectEqual((await api(page, "POST", "/api/local-room/phone-seat", { profile: otherId })).status, 204, "its phone seat");
    const view = async () => (await api(page, "GET", "/api/playlist")).body;
    const host = await until(view, (v) => v.playing && v.playlist.entries.length >= 3, "the night's playlist");
    const upcoming = host.playlist.entries.slice(host.playlist.current + 1).filter((e) => e.game !== host.playing);
    const choices = [upcoming[0], upcoming.find((e) => e.game !== upcoming[0].game)];
    const phones = [page, other.page];
    for (const [i, phone] of phones.entries()) {
      await phone.goto(`${ORIGIN}/studio#session`);
      const row = phone.locator("#playlist-list .playlist-row").filter({ hasText: choices[i].title }).first();
      await row.locator('[aria-label^="Open "]').click();
      await phone.locator("#playlist-game").waitFor();
      await phone.click("#playlist-game-play");
      await phone.locator("#playlist-game-confirm").waitFor();
    }
    const answers = phones.map((phone) => phone.waitForResponse((r) => r.url().endsWith("/api/playlist/next")));
    await Promise.all(phones.map((phone) => phone.click("#playlist-game-play")));
    await Promise.all(answers);
    // What the host made of the two, once it settled: a phone whose game
    // plays is told so; one whose game neither plays nor loads to start is
    // told where it went instead.
    await new Promise((done) => setTimeout(done, 3000));
    const settled = await view();
    const told = (phone, pattern) => phone.waitForFunction((source) => (window.joviadTestToasts || []).some((t) => new RegExp(source).test(t)),
                                                         pattern.source, { timeout: 30000, polling: 100 });
    let checked = 0;
    for (const [i, choice] of choices.entries()) {
      const other = choices[1 - i].title;
      if (settled.playing === choice.game) {
        await told(phones[i], new RegExp(`^${choice.title} is playing now$`));
        checked += 1;
      } else if (settled.next !== choice.game) {
        await told(phones[i], new RegExp(`^${choice.title} (is in the queue|was stopped): ${other} `));
        checked += 1;
      }
    }
    expect(checked > 0, `neither phone's game settled: ${JSON.stringify(settled)}`);
    await other.context.close();
  }],

  ["a drop of the TV's Wi-Fi, or of the phone's, leaves the phone on the playlist, says which, and the playlist comes back", async ({ page }) => {
    await page.goto(`${ORIGIN}/studio#session`);
    const rows = page.locator("#playlist-list .playlist-row");
    await rows.first().waitFor();
    const onPlaylist = () => page.evaluate(() => !document.getElementById("tab-playlist").hidden
                                                 && document.getElementById("tab-character").hidden);
    const status = page.locator("#playlist-status");
    // The TV stops answering for a while; the phone itself is online.
    const unanswered = (route) => route.abort();
    await page.route("**/api/profiles/*/session", unanswered);
    await waitForText(status, "Can't reach the TV.");
    await sleep(6000);
    expect(await onPlaylist(), "the playlist view while the TV was out of reach");
    await page.unroute("**/api/profiles/*/session", unanswered);
    await page.waitForFunction(() => document.getElementById("playlist-status").textContent === "");
    // The phone's own network drops for 6 s.
    await setPhoneOnline(page, false);
    await waitForText(status, "This phone is offline.");
    await sleep(6000);
    expect(await onPlaylist(), "the playlist view while the phone was offline");
    await setPhoneOnline(page, true);
    await page.waitForFunction(() => document.getElementById("playlist-status").textContent === "");
    expect(await onPlaylist(), "the playlist view once the network returned");
    expect(await rows.count() > 0, "the playlist's rows");
  }],

  ["after the TV restarts, a phone that was in the room drops its old player, says so and saves without joining", async (context) => {
    const { page } = context;
    const me = await profileId(page);
    expect((await session(page, me)).linked, "the phone is in the night before the restart");
    await page.goto(`${ORIGIN}/studio`);
    await page.fill("#player-name", "Before");
    await waitForText(statusLine(page), "✓ Synced to your character");

    await context.daemon.stop();
    context.daemon = await startDaemon({ games: GAMES });
    const restarted = "The room on the TV restarted: join again with the room code shown on the TV.";
    await toast(page, restarted);
    await waitForText(statusLine(page), restarted);
    await page.locator("#shell-join").waitFor();
    expectEqual(await page.evaluate(() => localStorage.getItem("joviad_bound_player")), null, "the old binding");

    // A rename is saved (the restarted TV holds the profile again) and asks
    // for no player: no join goes out over two session polls.
    const joins = [];
    page.on("request", (r) => { if (r.url().endsWith("/join")) joins.push(r.url()); });
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/profiles") && r.request().postDataJSON().username === "After");
    await page.fill("#player-name", "After");
    await saved;
    await waitForText(statusLine(page), `Saved on your phone. ${restarted}`);
    await sleep(9000);
    expectEqual(joins, [], "joins after the restart");
    expectEqual((await api(page, "GET", `/api/profiles/${me}`)).body.username, "After", "the profile the TV holds");
    // Joining with the new code brings the phone back.
    await typeCode(page, await roomCode(page));
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    expectEqual((await api(page, "POST", "/api/local-room/phone-seat", { profile: me })).status, 204, "the phone seat");
    await toast(page, "Connected! Your saved character now follows your controller.");
    await until(() => session(page, me), (s) => s.linked && s.player_name === "After", "the phone's player in the new room");
  }],

  ["a new phone's random name is one no player of the party goes by", async ({ page, browser }) => {
    const names = ["Falcon", "Panda", "Mango", "Rocket", "Disco", "Waffle", "Ninja", "Pickle", "Comet", "Biscuit", "Noodle"];
    for (const [i, name] of names.entries()) {
      const id = `taken-${i}`;
      expectEqual((await api(page, "POST", "/api/profiles", { id, username: name, avatar: "" })).status, 200, `${name}'s profile`);
      expectEqual((await api(page, "POST", `/api/profiles/${id}/join`, {})).status, 200, `${name} joins`);
    }
    await until(async () => (await api(page, "GET", "/api/player-links")).body.names,
                (taken) => names.every((name) => taken.includes(name)), "the party's names");
    const phone = await secondPhone(browser);
    await phone.page.goto(`${ORIGIN}/`);
    await waitForText(statusLine(phone.page), "Saved on your phone");
    expectEqual(await phone.page.inputValue("#player-name"), "Tiger", "the new phone's name");
    await phone.context.close();
  }],
], {
  before: () => openPhonePage((context) => context.addInitScript(phoneNetwork), { games: GAMES }),
  after: closePhonePage,
});
