// The phone web app in Chromium on a phone-sized screen against the real
// daemon: the first load (its weight and time to interactive), drawing a
// face, joining the room by code, joining the night through a seat link,
// the playlist with its game dialog, leaving the room, switching pages in
// place, and a cloud page's playtest question. Screenshots of the main
// screens are written to BROWSER_ARTIFACTS.
import { execFileSync } from "node:child_process";
import { loadavg } from "node:os";
import { gzipSync } from "node:zlib";
import {
  ORIGIN, closePhonePage, expect, expectEqual, openPhonePage, run, screenshotPath, toast, waitForText,
} from "./harness.mjs";

const api = async (page, method, path, body) => {
  const response = await page.request.fetch(`${ORIGIN}${path}`, {
    method, headers: body === undefined ? {} : { "Content-Type": "application/json" },
    data: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: response.status(), body: response.status() === 204 ? null : await response.json().catch(() => null) };
};
const statusLine = (page) => page.locator("#status-msg");
const profileId = (page) => page.evaluate(() => localStorage.getItem("joviad_profile_id"));

// A cell of the 48 × 48 grid, in page coordinates.
async function cellPoint(page, x, y) {
  const box = await page.locator("#pixel-grid").boundingBox();
  return { x: box.x + 2 + (x + 0.5) * (box.width - 4) / 48, y: box.y + 2 + (y + 0.5) * (box.height - 4) / 48 };
}
const avatarCells = (profile, colour) => JSON.parse(profile.avatar).px.filter((c) => c === colour).length;

// The host's side of the playlist while its routes are not served: the view
// of five games, with moves and removals checked against `expected`.
function standInPlaylist(page, calls) {
  const titles = { a: "Alpha", b: "Bravo", c: "Comet", d: "Delta", e: "Echo" };
  let view = { playlist: { entries: Object.keys(titles).map((game) => ({ game, title: titles[game] })), current: 1, queued: 1 },
               playing: "b", next: "c" };
  let refuseNext = false;
  const settings = { game: "c", instance: "i1", revision: 3, can_undo: false,
                     settings: { rounds: { label: "Rounds", kind: "number", value: 3, min: 1, max: 5 } } };
  const json = (route, value, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(value) });
  return {
    refuseNextEdit: () => { refuseNext = true; },
    view: () => view,
    async install() {
      await page.route("**/api/playlist", (route) => {
        const request = route.request();
        if (request.method() === "GET") return json(route, view);
        const change = request.postDataJSON();
        calls.push({ path: "/api/playlist", body: change });
        if (refuseNext || JSON.stringify(change.expected) !== JSON.stringify(view.playlist)) { refuseNext = false; return json(route, {}, 409); }
        const entries = view.playlist.entries.slice();
        const playing = entries[view.playlist.current];
        const [moved] = entries.splice(change.from, 1);
        if (!change.remove) entries.splice(change.to, 0, moved);
        view = { ...view, playlist: { ...view.playlist, entries, current: entries.indexOf(playing) } };
        return json(route, view);
      });
      await page.route(/\/api\/playlist\/(next|queue)$/, (route) => {
        calls.push({ path: new URL(route.request().url()).pathname, body: route.request().postDataJSON() });
        return route.fulfill({ status: 204 });
      });
      await page.route(/\/api\/settings/, (route) => {
        const request = route.request();
        if (request.method() === "GET") return json(route, new URL(request.url()).searchParams.get("game") === "c" ? settings : null);
        const { command } = request.postDataJSON();
        calls.push({ path: "/api/settings", body: command });
        Object.assign(settings.settings.rounds, { value: command.values.rounds });
        settings.revision += 1;
        return json(route, settings);
      });
    },
  };
}

await run([
  ["the first load stays under 300 KiB compressed (and reports its time to interactive)", async ({ page }) => {
    const bodies = [];
    page.on("response", async (response) => {
      try { bodies.push({ url: response.url(), bytes: await response.body() }); } catch { /* redirects have no body */ }
    });
    // Interactive: the editor's grid and the player's name are in place. Read
    // by the page itself on its own clock from the start of the navigation
    // (a check from the test could only begin once the page has loaded), with
    // the main thread's long tasks until then.
    await page.addInitScript(() => {
      const long = [];
      new PerformanceObserver((list) => long.push(...list.getEntries())).observe({ type: "longtask", buffered: true });
      const check = () => {
        const grid = document.querySelector("#pixel-grid > canvas");
        const name = document.getElementById("player-name");
        if (!grid || !name || name.value === "") { if (performance.now() < 20000) setTimeout(check, 2); return; }
        const at = performance.now();
        window.joviadTestInteractive = { at, blocked: long.filter((t) => t.startTime < at).reduce((sum, t) => sum + t.duration, 0) };
      };
      check();
    });
    await page.goto(`${ORIGIN}/`);
    const { at: interactive, blocked } = await (await page.waitForFunction(() => window.joviadTestInteractive)).jsonValue();
    await waitForText(statusLine(page), "Saved on your phone");
    await page.waitForLoadState("networkidle");
    const files = bodies.filter((b) => !b.url.includes("/api/"));
    const raw = files.reduce((sum, b) => sum + b.bytes.length, 0);
    const packed = files.reduce((sum, b) => sum + gzipSync(b.bytes).length, 0);
    console.log(`first load: ${files.length} files, ${(raw / 1024).toFixed(1)} KiB as sent, ${(packed / 1024).toFixed(1)} KiB gzip-compressed; interactive after ${interactive.toFixed(0)} ms `
                + `(long tasks until then ${blocked.toFixed(0)} ms; machine load ${loadavg()[0].toFixed(1)})`);
    // The time is reported, not asserted: it depends on the machine's load.
    expect(packed < 300 * 1024, `first load is ${packed} bytes compressed`);
    await page.screenshot({ path: screenshotPath("01-editor"), fullPage: true });
  }],

  ["a named profile with a drawn face reaches the server, and undo takes the stroke back", async ({ page }) => {
    await page.fill("#player-name", "Ada");
    await page.click("#grid-tap");  // a phone edits in the full-screen dialog
    await page.locator("#face-dialog").waitFor();
    await page.click("#clear-btn");
    await page.click('#face-dialog [data-size="2"]');
    await page.click("#face-colour");
    await page.click('#face-colour-panel .swatch[aria-label="Draw colour #55ff55"]');
    const from = await cellPoint(page, 10, 10);
    const to = await cellPoint(page, 20, 10);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await page.screenshot({ path: screenshotPath("02-face-dialog") });
    await page.click("#face-dialog-done");
    await waitForText(statusLine(page), "Saved on your phone");
    const id = await profileId(page);
    let saved = (await api(page, "GET", `/api/profiles/${id}`)).body;
    expectEqual(saved.username, "Ada", "saved name");
    expectEqual(avatarCells(saved, "#55ff55"), 24, "painted cells (a 2-wide line from column 10 to 21)");
    await page.click("#undo-btn");
    await page.waitForFunction(() => document.getElementById("status-msg").textContent === "Saving…");
    await waitForText(statusLine(page), "Saved on your phone");
    saved = (await api(page, "GET", `/api/profiles/${id}`)).body;
    expectEqual(avatarCells(saved, "#55ff55"), 0, "painted cells after undo");
  }],

  ["a backup restores exactly once, and a broken one imports nothing", async ({ page }) => {
    await page.click("summary >> text=Copy backup instead");
    await page.click("#copy-backup");
    await page.click("summary >> text=Restore from backup text");
    const good = JSON.parse(await page.inputValue("#backup-text"));
    expectEqual([good.format, good.version, good.gridSize, good.username], ["joviad-character-backup", 2, 48, "Ada"], "backup head");
    const rows = () => page.locator("#artwork-gallery .face-row").count();
    const faces = await rows();
    const art = good.artworks[0];
    const last = good.palette.length;
    const variant = (change) => { const copy = JSON.parse(JSON.stringify(good)); change(copy); return JSON.stringify(copy); };
    const cases = [
      ["the same backup again", JSON.stringify(good), "Imported 0 faces. Existing faces were kept.", 0],
      ["a run of the last palette colour", variant((b) => { b.artworks = [{ id: "x", name: "Last", runs: [2304, last] }]; }),
       "Imported 1 face. Existing faces were kept.", 1],
      ["a palette index past the end", variant((b) => { b.artworks = [{ id: "x", name: "Past", runs: [2304, last + 1] }]; }),
       "Invalid pixel runs. Nothing was imported.", 0],
      ["too few cells", variant((b) => { b.artworks = [{ id: "x", name: "Short", runs: [2303, 0] }]; }),
       "Incomplete artwork. Nothing was imported.", 0],
      ["a repeated face id", variant((b) => { b.artworks = [art, { ...art, name: "Twin" }]; }), "Invalid artwork. Nothing was imported.", 0],
      ["an older version", variant((b) => { b.version = 1; }), "Please import a current compact Tavelo backup.", 0],
      ["not JSON", "{", "Invalid JSON file. Nothing was imported.", 0],
    ];
    let expected = faces;
    for (const [what, text, report, added] of cases) {
      await page.fill("#restore-text", text);
      await page.evaluate(() => { document.getElementById("backup-status").textContent = ""; });
      await page.click("#restore-backup");
      await waitForText(page.locator("#backup-status"), report);
      expected += added;
      expectEqual(await rows(), expected, `faces after ${what}`);
    }
  }],

  ["a room code typed with stray characters joins the room and waits for pickup", async ({ page }) => {
    const code = (await api(page, "GET", "/api/player-links")).body.room.room_code;
    await page.click("#shell-join");
    await page.locator("#qr-scanner").waitFor();
    await page.screenshot({ path: screenshotPath("03-join-dialog") });
    const typed = `${code.slice(0, 2).toLowerCase()}0 1${code.slice(2)}`;
    await page.locator("#room-code").pressSequentially(typed);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    expectEqual(await page.inputValue("#room-code"), code, "the field keeps the cleaned code");
    expectEqual(await page.locator("#room-code-slots span").allTextContents(), [...code], "the slots");
    await page.locator("#room-cancel").waitFor();
    const session = (await api(page, "GET", `/api/profiles/${await profileId(page)}/session`)).body;
    expect(session.waiting === true, "the profile waits in the room");
    await page.locator("#remember-player-card").waitFor();
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");
  }],

  ["a seat link joins the night on that seat and the bar shows the room", async ({ page }) => {
    // A player already sits at seat 0 (another phone that joined).
    const avatar = JSON.stringify({ v: 1, w: 48, h: 48, px: new Array(2304).fill(null) });
    expectEqual((await api(page, "POST", "/api/profiles", { id: "tv", username: "Tv", avatar })).status, 200, "other profile");
    expectEqual((await api(page, "POST", "/api/profiles/tv/join", {})).body.status, "joined", "other phone's join");
    await page.goto(`${ORIGIN}/studio?seat=0`);
    await waitForText(statusLine(page), "✓ Joined the party");
    const session = (await api(page, "GET", `/api/profiles/${await profileId(page)}/session`)).body;
    expectEqual([session.linked, session.seat, session.player_name], [true, 0, "Ada"], "the session");
    await page.locator("#shell-leave").waitFor();
    await page.locator('.site-links a[href="/studio#session"]').waitFor();
    await page.screenshot({ path: screenshotPath("04-joined"), fullPage: true });
  }],

  ["the playlist reorders, restores a refused edit, and the game dialog starts and tunes a game", async ({ page, calls }) => {
    const served = (await api(page, "GET", "/api/playlist")).status !== 404;
    const host = standInPlaylist(page, calls);
    if (served) {
      console.log("note: the playlist routes are served; the flow below still runs on its fixed stand-in view");
    }
    await host.install();
    await page.click('.site-links a[href="/studio#session"]');
    await page.locator("#tab-playlist").waitFor();
    const titles = () => page.locator("#playlist-list .game-title > span:first-child").allTextContents();
    await page.waitForFunction(() => document.querySelectorAll("#playlist-list .playlist-row").length === 4);
    expectEqual(await titles(), ["Bravo", "Comet", "Delta", "Echo"], "upcoming rows");
    expectEqual(await page.locator("#playlist-list .badge").allTextContents(), ["Playing", "Up next · Queued", "Autoplay", "Autoplay"], "badges");
    expect(!(await page.locator("#playlist-past").isHidden()), "previous games are listed");

    // Arrow Up on Echo's handle: one place up.
    await page.focus('[aria-label="Drag Echo to reorder"]');
    await page.keyboard.press("ArrowUp");
    await page.waitForFunction(() => document.getElementById("playlist-saving").hidden);
    expectEqual(calls.at(-1).body.from, 4, "move from");
    expectEqual(calls.at(-1).body.to, 3, "move to");
    expectEqual(await titles(), ["Bravo", "Comet", "Echo", "Delta"], "after the keyboard move");

    // Dragging Delta above the playing game lands on the first upcoming place.
    const handle = await page.locator('[aria-label="Drag Delta to reorder"]').boundingBox();
    const top = await page.locator("#playlist-list .playlist-row").first().boundingBox();
    await page.mouse.move(handle.x + 5, handle.y + 5);
    await page.mouse.down();
    await page.mouse.move(top.x + 10, top.y + 2, { steps: 4 });
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById("playlist-saving").hidden
                                     && document.querySelector("#playlist-list .game-title span").textContent === "Bravo"
                                     && document.querySelectorAll("#playlist-list .game-title > span:first-child")[1].textContent === "Delta");
    expectEqual([calls.at(-1).body.from, calls.at(-1).body.to], [4, 2], "the drag's move");

    // A refused edit puts the list back as it was and says why.
    host.refuseNextEdit();
    const before = await titles();
    await page.click('[aria-label="Remove Echo from playlist"]');
    await toast(page, "Playlist unavailable or changed. Refresh and try again.");
    await page.waitForFunction(() => document.getElementById("playlist-saving").hidden);
    expectEqual(await titles(), before, "rows after the refused edit");

    // The game dialog: a second press confirms starting over the playing game.
    await page.click('[aria-label="Open Echo"]');
    await page.locator("#playlist-game").waitFor();
    expectEqual(await page.textContent("#playlist-game-status"), "Autoplay pick", "status text");
    await page.click("#playlist-game-play");
    await waitForText(page.locator("#playlist-game-confirm"), "This ends Bravo for everyone as soon as Echo has loaded.");
    await page.screenshot({ path: screenshotPath("05-game-dialog") });
    await page.click("#playlist-game-play");
    await toast(page, "Echo starts as soon as it has loaded");
    expectEqual(calls.at(-1), { path: "/api/playlist/next", body: { profile: await profileId(page), game: "e", start: true } }, "start");
    await page.locator("#playlist-game").waitFor({ state: "hidden" });

    // The up-next game's shared settings.
    await page.click('[aria-label="Open Comet"]');
    await page.locator('[aria-label="More Rounds"]').click();
    await page.waitForFunction(() => document.querySelector("#playlist-game-settings .stepper span").textContent === "4");
    expectEqual(calls.at(-1).body, { action: "set", instance: "i1", expected_revision: 3, values: { rounds: 4 } }, "settings command");
    await page.screenshot({ path: screenshotPath("06-game-settings") });
    await page.click("#playlist-game-close");
    await page.unrouteAll({ behavior: "ignoreErrors" });
  }],

  ["leaving the room keeps the player and shows the Join button again", async ({ page }) => {
    await page.click("#shell-leave");
    await page.locator("#leave-dialog").waitFor();
    await page.locator("#leave-dialog button", { hasText: "Leave room" }).click();
    await toast(page, "You left the room. Your saved player is kept.");
    await page.locator("#shell-join").waitFor();
    const session = (await api(page, "GET", `/api/profiles/${await profileId(page)}/session`)).body;
    expectEqual(session.linked, false, "linked after leaving");
    expect((await api(page, "GET", `/api/profiles/${await profileId(page)}`)).body.username === "Ada", "the profile stays");
  }],

  ["a join link and a photo of the TV's QR code lead into the room", async ({ page }) => {
    const code = (await api(page, "GET", "/api/player-links")).body.room.room_code;
    // Lower case is not a room code: the page stays where it is and nothing joins.
    await page.goto(`${ORIGIN}/?r=${code.toLowerCase()}`);
    await page.locator("#pixel-grid > canvas").waitFor({ state: "attached" });
    expect(page.url().endsWith(`/?r=${code.toLowerCase()}`), `the address after a lower-case link: ${page.url()}`);
    await page.goto(`${ORIGIN}/?r=${code}`);
    await toast(page, "Walk your character to your profile door in the lobby to connect.");
    expectEqual(new URL(page.url()).pathname, "/studio", "the join link's page");
    expect((await api(page, "GET", `/api/profiles/${await profileId(page)}/session`)).body.waiting, "waiting after the link");
    await page.click("#room-cancel");
    await toast(page, "Pickup cancelled.");

    // The general QR code, photographed: decoded in the page and opened.
    const svg = (await page.request.get(`${ORIGIN}/qr`)).body();
    const png = execFileSync("rsvg-convert", ["-w", "480", "-b", "white"], { input: await svg });
    await page.click("#shell-join");
    await page.locator("#qr-scanner").waitFor();
    await page.setInputFiles("#qr-photo", { name: "tv.png", mimeType: "image/png", buffer: png });
    await page.waitForURL(`${ORIGIN}/mobile`);
  }],

  ["a documentation page gets the bar, its menu toggle and working Copy buttons", async ({ page }) => {
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
    await page.goto(`${ORIGIN}/docs/protocol#roles`);
    await page.locator(".site-bar .brand").waitFor();
    expectEqual(await page.getAttribute('.site-links a[href="/docs"]', "aria-current"), "page", "Docs is the current page");
    await page.click(".docs-menu-toggle");
    expectEqual(await page.getAttribute("#docs-sidebar", "data-open"), "true", "the menu opens");
    await page.click(".docs-menu-toggle");
    expectEqual(await page.getAttribute("#docs-sidebar", "data-open"), "false", "the menu closes");
    // The longest code lines scroll inside their blocks: the page itself fits the phone.
    expectEqual(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true,
                "the page is no wider than the screen");
    const copy = page.locator(".docs-code .docs-copy").first();
    await copy.scrollIntoViewIfNeeded();
    await copy.click();
    await waitForText(page.locator(".docs-copy-status"), "Code copied");
    expectEqual(await page.evaluate(() => navigator.clipboard.readText()), '{"type":"hello","role":"overlay"}', "copied code");
    await page.screenshot({ path: screenshotPath("07-docs") });
  }],

  ["links inside the site switch pages in place, and back and forward return to the page as it was", async ({ page }) => {
    await page.goto(`${ORIGIN}/studio`);
    await page.locator("#player-name").waitFor();
    await page.fill("#player-name", "Kept in place");
    await page.evaluate(() => { window.sameDocument = true; });
    await page.click('.site-links a[href="/docs"]');
    await page.waitForURL(`${ORIGIN}/docs`);
    await page.locator(".docs-page").waitFor();
    expect(await page.locator("#studio-main").isHidden(), "the phone app is hidden behind the docs");
    expect((await page.title()).endsWith("| Tavelo Docs"), `the docs title: ${await page.title()}`);
    expectEqual(await page.getAttribute('.site-links a[href="/docs"]', "aria-current"), "page", "Docs is the current page");
    await page.click(".docs-menu-toggle");
    await page.locator('.docs-sidebar a[href="/docs/protocol"]').first().click();
    await page.waitForURL(`${ORIGIN}/docs/protocol`);
    await page.locator('.docs-page:visible h1').waitFor();
    await page.goBack();
    await page.waitForURL(`${ORIGIN}/docs`);
    await page.goBack();
    await page.waitForURL(`${ORIGIN}/studio`);
    await page.locator("#studio-main").waitFor();
    expectEqual(await page.inputValue("#player-name"), "Kept in place", "the name field after coming back");
    expectEqual(await page.title(), "Tavelo · Your player", "the phone app's title after coming back");
    expect(await page.evaluate(() => window.sameDocument === true), "no full page load happened");
    expect(await page.evaluate(() => document.querySelector('link[href="/web/docs.css"]').disabled),
           "the docs style sheet is off on the phone app");

    // From a docs page opened directly, Join brings the phone app in with its
    // scripts and opens the scanner.
    await page.goto(`${ORIGIN}/docs`);
    await page.evaluate(() => { window.sameDocument = true; });
    await page.click("#shell-join");
    await page.waitForURL(`${ORIGIN}/studio#join`);
    await page.locator("#qr-scanner").waitFor();
    await page.locator("#pixel-grid > canvas").waitFor({ state: "attached" });
    expect(await page.evaluate(() => window.sameDocument === true), "Join from the docs opened the phone app in place");
  }],

  ["a signed-in player is asked about a playtest build once, and Escape puts the question off", async ({ page }) => {
    // A cloud-mode page on this origin, with the cloud service's answers stood in.
    const tab = await page.context().newPage();
    const sent = [];
    let version = "0.3.1";
    let refuse = true;
    const json = (route, value, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(value) });
    await tab.route("**/cloud-page", (route) => route.fulfill({ contentType: "text/html", body:
      '<!doctype html><html><head><meta charset="utf-8"><title>Cloud</title><link rel="stylesheet" href="/web/site.css"><script defer src="/web/shell.js"></script></head>' +
      '<body data-cloud="true"><div id="site-shell"></div></body></html>' }));
    await tab.route("**/v1/rooms/status", (route) => json(route, { status: "connected", playtest_feedback: { game: "comet", title: "Comet", version } }));
    await tab.route("**/auth/session", (route) => json(route, { csrf: "c5rf" }));
    await tab.route("**/v1/rooms/playtest-feedback", (route) => {
      sent.push({ csrf: route.request().headers()["x-joviad-csrf"], body: route.request().postDataJSON() });
      if (refuse) { refuse = false; return json(route, {}, 403); }
      return route.fulfill({ status: 204 });
    });
    await tab.goto(`${ORIGIN}/cloud-page`);
    const dialog = tab.locator("#playtest-dialog");
    await waitForText(dialog, "How was Comet?");
    await waitForText(dialog, "PLAYTEST · VERSION 0.3.1");
    const send = dialog.locator("button", { hasText: "Send" });
    expect(await send.isDisabled(), "Send waits for a verdict");
    await dialog.locator("button", { hasText: "Fun" }).click();
    await tab.fill("#playtest-text", "The jump felt great");
    await send.click();
    await waitForText(dialog, "This table moved on. Thanks anyway!");
    await send.click();
    await toast(tab, "Thanks! The Comet developer will read this.");
    expectEqual(sent.map((s) => [s.csrf, s.body]), [1, 2].map(() => ["c5rf", { game: "comet", version: "0.3.1", rating: 1, text: "The jump felt great" }]),
                "the answers sent");
    // Answered: the next status reads do not ask again; a new version does, and Escape defers it in this tab.
    await tab.waitForRequest("**/v1/rooms/status");
    await tab.waitForTimeout(100);
    expect(!(await dialog.isVisible()), "an answered version is not asked again");
    version = "0.4.0";
    await waitForText(dialog, "PLAYTEST · VERSION 0.4.0");
    await tab.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expectEqual(await tab.evaluate(() => sessionStorage.getItem("joviad_playtest_later")), "comet@0.4.0", "the deferred version");
    await tab.waitForRequest("**/v1/rooms/status");
    await tab.waitForTimeout(100);
    expect(!(await dialog.isVisible()), "a deferred version is not asked again in this tab");
    expectEqual(sent.length, 2, "answers sent in all");
    await tab.close();
  }],
], {
  before: async () => ({ ...(await openPhonePage()), calls: [] }),
  after: closePhonePage,
});
