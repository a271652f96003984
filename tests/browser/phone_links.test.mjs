// The phone's ties to the night in Chromium against the real daemon: the
// remember-me choice of a room join, a rename made right after the pickup,
// every page of the bar on a narrow screen, a claim link for a second
// character, the room code a phone on the home network passes on from the
// TV's links, retried joins and the names a party player gets.
import {
  ORIGIN, PHONE, api, closePhonePage, expect, expectEqual, launchBrowser, openPhonePage, recordToasts, run, screenshotPath,
  toast, until, waitForText,
} from "./harness.mjs";

const statusLine = (page) => page.locator("#status-msg");
const profileId = (page) => page.evaluate(() => localStorage.getItem("joviad_profile_id"));
const session = async (page, profile) => (await api(page, "GET", `/api/profiles/${profile}/session`)).body;
const roomCode = async (page) => (await api(page, "GET", "/api/player-links")).body.room.room_code;
const AVATAR = JSON.stringify({ v: 1, w: 48, h: 48, px: new Array(2304).fill(null) });
const newProfile = (page, id, username, skin_color = "#8dcdaa") =>
  api(page, "POST", "/api/profiles", { id, username, skin_color, avatar: AVATAR });

// Holds the page's requests to `pattern` until `release()`; the held ones then
// reach the server as they are.
async function hold(page, pattern) {
  let open;
  const gate = new Promise((done) => { open = done; });
  const handler = async (route) => { await gate; await route.continue().catch(() => {}); };
  await page.route(pattern, handler);
  return async () => { open(); await page.unroute(pattern, handler); };
}

// Every session answer the page's own scripts took in, counted.
const countSessions = (page) => page.addInitScript(() => {
  window.joviadTestSessions = 0;
  document.addEventListener("joviad-local-session", () => { window.joviadTestSessions += 1; });
});
const sessionsSeen = (page, count) => page.waitForFunction((n) => window.joviadTestSessions >= n, count);

// Joins by typing the code into the scanner's form; gives the request's body.
async function typeCode(page, code, remember = false) {
  await page.click("#shell-join");
  await page.locator("#qr-scanner").waitFor();
  if (remember) await page.check("#remember-join");
  await page.fill("#room-code", "");
  const [join] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/local-room/join")),
    page.locator("#room-code").pressSequentially(code),
  ]);
  await toast(page, "Walk your character to your profile door in the lobby to connect.");
  return join.postDataJSON();
}

await run([
  ["the first phone becomes the main player, and the remember box is sent only when ticked", async ({ page, daemon }) => {
    await countSessions(page);
    await page.goto(`${ORIGIN}/`);
    await waitForText(statusLine(page), "Saved on your phone");
    await sessionsSeen(page, 1);
    // The bar's Join button is the one Join of the home screen.
    expectEqual(await page.locator("button:visible", { hasText: /^Join$/ }).count(), 1, "Join buttons shown");
    const me = await profileId(page);
    const code = await roomCode(page);

    expectEqual(await typeCode(page, code), { code, profile: me }, "a join with the box left alone");
    let mine = await session(page, me);
    expectEqual([mine.waiting, mine.main_player, mine.remembered], [true, true, true], "waiting, main player, remembered");
    expectEqual(daemon.players().main_profile, me, "the main player in players.json");
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");

    // The main player joining again by the room link stays the main player.
    await page.goto(`${ORIGIN}/?r=${code}`);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    mine = await session(page, me);
    expectEqual([mine.waiting, mine.main_player, mine.remembered], [true, true, true], "after joining again by the link");
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");

    expectEqual(await typeCode(page, code, true), { code, profile: me, remember: true }, "a join with the box ticked");
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");
  }],

  ["a rename made before the session poll saw the pickup reaches the party", async ({ page }) => {
    const me = await profileId(page);
    const name = await page.inputValue("#player-name");
    expectEqual((await api(page, "POST", "/api/local-room/join", { code: await roomCode(page), profile: me })).status, 204, "room join");
    await until(() => session(page, me), (s) => s.waiting, "waiting");
    // The page learns of the pickup only when its next session read comes back.
    const release = await hold(page, "**/api/profiles/*/session");
    expectEqual((await api(page, "POST", "/api/local-room/phone-seat", { profile: me })).status, 204, "the phone seat");
    const joins = [];
    page.on("request", (r) => { if (r.url().endsWith("/join")) joins.push(r.url()); });
    const saved = page.waitForResponse((r) => r.url().endsWith("/api/profiles") && r.request().postDataJSON().username === "Quick");
    await page.fill("#player-name", "Quick");
    await saved;
    await waitForText(statusLine(page), "Saved on your phone");
    expectEqual(joins, [], "joins before the page knew it was bound");
    expectEqual((await session(page, me)).player_name, name, "the party's name before the page knew");
    await release();
    await until(() => session(page, me), (s) => s.player_name === "Quick", "the party's name");
    await waitForText(statusLine(page), "✓ Synced to your character");
  }],

  ["on a 320 px screen every page of the bar is in view or in the menu", async ({ page }) => {
    await page.setViewportSize({ width: 320, height: 640 });
    await page.locator('.site-links a[href="/studio#session"]').waitFor({ state: "attached" });
    const bar = await page.evaluate(() => {
      const strip = document.querySelector(".site-links").getBoundingClientRect();
      const inView = (r) => r.left >= Math.max(0, strip.left) - 0.5 && r.right <= Math.min(window.innerWidth, strip.right) + 0.5 && r.width > 0;
      return [...document.querySelectorAll(".site-links a")].map((a) => ({ href: a.getAttribute("href"), shown: inView(a.getBoundingClientRect()) }));
    });
    expectEqual(bar.map((l) => l.href), ["https://tavelo.app/catalog", "/docs", "/studio", "/studio#session", "https://tavelo.app/host"], "the bar's pages");
    const menuButton = await page.locator('button[aria-label="Open menu"]').boundingBox();
    expect(menuButton && menuButton.x >= 0 && menuButton.x + menuButton.width <= 320, "the menu button is on the screen");
    expectEqual(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, "no sideways scroll");
    await page.click('button[aria-label="Open menu"]');
    const menu = page.locator("dialog.menu");
    await menu.waitFor();
    const listed = await menu.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href")));
    const missing = bar.filter((l) => !l.shown && !listed.includes(l.href));
    expectEqual(missing.map((l) => l.href), [], `pages neither in view nor in the menu (menu: ${listed.join(", ")})`);
    await page.screenshot({ path: screenshotPath("10-menu-320") });
    await menu.locator('a[href="/studio#session"]').click();
    await menu.waitFor({ state: "detached" });
    await page.locator("#tab-playlist").waitFor();
    await page.setViewportSize({ width: 390, height: 844 });
  }],

  ["a claim link for a second character keeps its claim until the server answers it", async ({ page }) => {
    const me = await profileId(page);
    const mine = await session(page, me);
    expect(mine.linked, "the phone is bound to its phone seat");
    expectEqual((await newProfile(page, "other", "Other")).status, 200, "the other profile");
    const other = (await api(page, "POST", "/api/profiles/other/join", {})).body;
    expectEqual(other.status, "joined", "the other character joins");
    // The page's save goes out only after its first session answer, so that
    // answer (the character already bound) is there before the claim is sent.
    // The link is the TV's: it carries the room code, as a claim of a
    // character another phone holds needs.
    const code = await roomCode(page);
    await page.goto("about:blank");
    const release = await hold(page, "**/api/profiles");
    const claims = [];
    page.on("request", (r) => { if (r.url().endsWith("/join")) claims.push(r.postDataJSON().claim); });
    await page.goto(`${ORIGIN}/studio?claim=${other.player_id}&link_revision=0&r=${code}`);
    await sessionsSeen(page, 1);
    await release();
    await toast(page, "Already connected. Your edits will update your existing character.");
    await waitForText(statusLine(page), "✓ Synced to your character");
    expectEqual(claims, [other.player_id, mine.player_id], "claims sent");
    expectEqual(new URL(page.url()).search, "", "the address after the answer");
    expectEqual((await session(page, "other")).player_name, "Other", "the other character's name");
    expectEqual((await session(page, me)).player_id, mine.player_id, "the phone's character");
  }],

  ["from the home network, the room link joins and a seat link takes a held character over only with its code", async ({ page }) => {
    const lan = process.env.JOVIAD_TEST_LAN_ADDR;
    if (!lan) { console.log("     (no address besides loopback in this network: nothing to try from it)"); return; }
    // A phone at another address: its own origin, so its own profile.
    const phone = `http://${lan}:7913`;
    const code = await roomCode(page);
    expectEqual((await newProfile(page, "holder", "Holder")).status, 200, "the holder's profile");
    const holder = (await api(page, "POST", "/api/profiles/holder/join", {})).body;
    const seat = (await session(page, "holder")).seat;
    expect(Number.isInteger(seat), `the holder's seat: ${seat}`);

    await page.goto(`${phone}/?r=${code}`);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    const me = await profileId(page);
    expect((await session(page, me)).waiting, "the phone waits in the room after the link");
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");

    // A link without the room code: the server's refusal is shown.
    await page.goto(`${phone}/studio?claim=${holder.player_id}&link_revision=0`);
    await waitForText(statusLine(page), "Scan the QR code on the TV or type the room code shown there to join.");
    expectEqual((await session(page, "holder")).player_name, "Holder", "the held character after the refusal");

    // The TV's seat link carries the code, and the page passes it on.
    await page.goto(`${phone}/studio?seat=${seat}&link_revision=0&r=${code}`);
    await waitForText(statusLine(page), "✓ Joined the party");
    expectEqual((await session(page, me)).player_id, holder.player_id, "the phone's character");
  }],

  ["a join retried after a time-out takes its own unfinished player again", async ({ page }) => {
    const players = async () => (await session(page, "nobody")).players;
    // The daemon refuses this skin colour, so the join never sees its player finished.
    expectEqual((await newProfile(page, "retry", "Retry", "not a colour")).status, 200, "the profile");
    const before = await players();
    for (const attempt of [1, 2]) {
      expectEqual((await api(page, "POST", "/api/profiles/retry/join", {})).status, 504, `attempt ${attempt}`);
    }
    expectEqual(await players(), before + 1, "players after two timed-out joins");
    await newProfile(page, "retry", "Retry");
    const joined = (await api(page, "POST", "/api/profiles/retry/join", {})).body;
    expectEqual([joined.status, await players()], ["joined", before + 1], "the third join and the players");
    expectEqual((await session(page, "retry")).player_name, "Retry", "its name");
  }],

  ["a room join whose profile was pushed out meanwhile sends the profile again and gets in", async ({ browser, page }) => {
    const code = await roomCode(page);
    // A phone of its own, whose profile is neither remembered nor waiting.
    const context = await browser.newContext(PHONE);
    await recordToasts(context);
    const phone = await context.newPage();
    try {
      await phone.goto(`${ORIGIN}/`);
      await waitForText(statusLine(phone), "Saved on your phone");
      const me = await profileId(phone);
      // While its join is on the way, other phones' profiles push its own out.
      const release = await hold(phone, "**/api/local-room/join");
      const joined = typeCode(phone, code);
      await phone.waitForRequest((r) => r.url().endsWith("/api/local-room/join"));
      for (let i = 0; i < 260; i++) await newProfile(page, `flood-${i}`, "Flood");
      expectEqual((await api(page, "GET", `/api/profiles/${me}`)).status, 404, "the phone's profile meanwhile");
      await release();
      await joined;
      expect((await session(page, me)).waiting, "the phone waits in the room");
    } finally {
      await context.close();
    }
  }],

  ["a page of another site whose name resolves to the TV is answered 421 and changes nothing", async ({ page }) => {
    const rebound = await launchBrowser(["--host-resolver-rules=MAP evil.example 127.0.0.1"]);
    try {
      const evil = await rebound.newPage();
      const response = await evil.goto("http://evil.example:7913/");
      expectEqual(response.status(), 421, "the page");
      // Its own scripts, same-origin to its name: a profile, then seat 0.
      const answers = await evil.evaluate(async () => {
        const post = (path, body) => fetch(path, {
          method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
        }).then((r) => r.status);
        return [await post("/api/profiles", { id: "evil", username: "Evil", avatar: "" }),
                await post("/api/profiles/evil/join", { seat: 0 })];
      });
      expectEqual(answers, [421, 421], "the page's posts");
      expectEqual((await api(page, "GET", "/api/profiles/evil")).status, 404, "a profile of the other site");
    } finally {
      await rebound.close();
    }
  }],

  ["a blank name seats a player named Player, and a long one is cut to the phone's 20 characters", async ({ page }) => {
    const code = await roomCode(page);
    expectEqual((await newProfile(page, "blank", "   ")).status, 200, "the blank profile");
    expectEqual((await api(page, "POST", "/api/local-room/join", { code, profile: "blank" })).status, 204, "its room join");
    expectEqual((await api(page, "POST", "/api/local-room/phone-seat", { profile: "blank" })).status, 204, "its phone seat");
    expectEqual((await session(page, "blank")).player_name, "Player", "the phone seat's name");

    const long = "Bartholomew the Magnificent";
    expectEqual((await newProfile(page, "long", long)).status, 200, "the long profile");
    expectEqual((await api(page, "POST", "/api/profiles/long/join", {})).body.status, "joined", "its join");
    expectEqual((await session(page, "long")).player_name, [...long].slice(0, 20).join(""), "the long name in the party");
  }],
], {
  before: openPhonePage,
  after: closePhonePage,
});
