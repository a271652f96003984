// The phone web app in Chromium on a phone-sized screen against the real
// daemon: the first load (its weight and time to interactive), drawing a
// face, joining the room by code, joining the night through a seat link,
// the playlist with its game dialog, leaving the room, switching pages in
// place, and a cloud page's playtest question. Screenshots of the main
// screens are written to BROWSER_ARTIFACTS.
import { execFileSync } from "node:child_process";
import { get } from "node:http";
import { loadavg } from "node:os";
import { gunzipSync, gzipSync } from "node:zlib";
import {
  ORIGIN, api, closePhonePage, expect, expectEqual, openPhonePage, run, screenshotPath, toast, until, waitForText,
} from "./harness.mjs";

const statusLine = (page) => page.locator("#status-msg");
const profileId = (page) => page.evaluate(() => localStorage.getItem("joviad_profile_id"));

// A cell of the 48 × 48 grid, in page coordinates.
async function cellPoint(page, x, y) {
  const box = await page.locator("#pixel-grid").boundingBox();
  return { x: box.x + 2 + (x + 0.5) * (box.width - 4) / 48, y: box.y + 2 + (y + 0.5) * (box.height - 4) / 48 };
}
const avatarCells = (profile, colour) => JSON.parse(profile.avatar).px.filter((c) => c === colour).length;

// The night's library: five games that load at once (fake_game answers every
// prepare with ready) and declare one shared setting, Rounds.
const ROUNDS = '{"key":"rounds","label":"Rounds","kind":"number","default":3,"min":1,"max":5}';
const GAMES = [["a", "Alpha"], ["b", "Bravo"], ["c", "Comet"], ["d", "Delta"], ["e", "Echo"]].map(([id, title]) => ({
  id, title, script: `autoready\nhello\ndeclare [${ROUNDS}]\nhang`,
}));
const TITLE = Object.fromEntries(GAMES.map((g) => [g.id, g.title]));

// Waits until the page has taken in a room status read made from now on:
// its answer came, the shell asked again (it asks only once it has taken the
// last answer in), and the bar has drawn what that answer changed.
async function statusTakenIn(tab) {
  await tab.waitForResponse("**/v1/rooms/status");
  await tab.waitForRequest("**/v1/rooms/status");
  await tab.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done)))));
}

// Removes the last two games of the playlist: the last one's ×, held on its
// way to the host until `secondTap` has tapped the removal of the row before
// it; both removals reach the host in the order tapped.
async function removeTwoWhileOneIsOnItsWay(page, secondTap) {
  const view = async () => (await api(page, "GET", "/api/playlist")).body;
  const host = await until(view, (v) => v.playlist.entries.length - v.playlist.current >= 3, "two games after the playing one");
  const { entries, current } = host.playlist;
  const rows = page.locator("#playlist-list .playlist-row");
  await page.waitForFunction((list) => JSON.stringify(
    [...document.querySelectorAll("#playlist-list .game-title > span:first-child")].map((s) => s.textContent)) === JSON.stringify(list),
  entries.slice(current).map((e) => e.title));
  // The host's answers to the page's edits, in the order they came.
  const answers = [];
  const answered = (response) => {
    if (response.url().endsWith("/api/playlist") && response.request().method() === "POST") {
      answers.push(response.json().then((body) => [response.status(), response.request().postDataJSON(), body]));
    }
  };
  page.on("response", answered);
  // The first edit is held on its way until the second has been tapped.
  let release;
  const held = new Promise((done) => { release = done; });
  let firstSeen;
  const first = new Promise((done) => { firstSeen = done; });
  let posts = 0;
  const holdFirst = async (route) => {
    if (route.request().method() === "POST" && ++posts === 1) {
      firstSeen();
      await held;
    }
    await route.continue().catch(() => {});
  };
  await page.route("**/api/playlist", holdFirst);
  const last = entries.length - 1;
  await rows.nth(last - current).locator('[aria-label^="Remove "]').click();
  await first;
  await secondTap(rows.nth(last - 1 - current));
  release();
  await until(async () => answers.length, (n) => n >= 2, "the host's answers to both removals");
  page.off("response", answered);
  await page.unroute("**/api/playlist", holdFirst);
  const [one, two] = await Promise.all(answers);
  expectEqual([one, two].map(([status, sent]) => [status, sent.from, sent.remove]), [[200, last, true], [200, last - 1, true]],
              "both removals, in the order tapped, each taken by the host");
  expectEqual(two[1].expected, one[2].playlist, "the second removal's list: the host's answer to the first");
}

await run([
  ["the first load comes gzip-compressed, under 300 KiB as sent (and reports its time to interactive)", async ({ page }) => {
    const bodies = [];
    page.on("requestfinished", async (request) => {
      try {
        const response = await request.response();
        const sizes = await request.sizes();
        bodies.push({ url: request.url(), bytes: await response.body(), sent: sizes.responseBodySize,
                      type: response.headers()["content-type"] || "", encoding: response.headers()["content-encoding"] || "" });
      } catch { /* redirects have no body */ }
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
    const sent = files.reduce((sum, b) => sum + b.sent, 0);
    const packed = files.reduce((sum, b) => sum + gzipSync(b.bytes).length, 0);
    console.log(`first load: ${files.length} files, ${(sent / 1024).toFixed(1)} KiB as sent (${(raw / 1024).toFixed(1)} KiB before compression); `
                + `interactive after ${interactive.toFixed(0)} ms (long tasks until then ${blocked.toFixed(0)} ms; machine load ${loadavg()[0].toFixed(1)})`);
    // The time is reported, not asserted: it depends on the machine's load.
    const text = files.filter((b) => /^text\/|javascript|svg/.test(b.type));
    expectEqual(text.filter((b) => b.encoding !== "gzip").map((b) => b.url), [], "text files sent without compression");
    expect(sent < 300 * 1024, `first load is ${sent} bytes as sent`);
    expect(packed < 300 * 1024, `first load is ${packed} bytes compressed`);
    await page.screenshot({ path: screenshotPath("01-editor"), fullPage: true });
  }],

  ["every text file comes gzip-compressed to a client that takes it, the same bytes once decoded", async () => {
    const fetchRaw = (path, headers) => new Promise((done, fail) => {
      get(`${ORIGIN}${path}`, { headers }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => done({ headers: response.headers, bytes: Buffer.concat(chunks) }));
      }).on("error", fail);
    });
    const text = ["/", "/studio", "/web/studio.js", "/web/storage.js", "/web/account.js", "/web/shell.js", "/web/docs.js",
                  "/web/studio.css", "/web/site.css", "/web/docs.css", "/web/icon.svg", "/assets/jsQR.js", "/assets/qr-scanner.js",
                  "/assets/companion.js", "/docs", "/docs/protocol", "/docs/llms.txt", "/docs/llms-full.txt"];
    for (const path of text) {
      const plain = await fetchRaw(path, {});
      const packed = await fetchRaw(path, { "Accept-Encoding": "gzip, deflate, br" });
      const refused = await fetchRaw(path, { "Accept-Encoding": "gzip;q=0, identity" });
      expectEqual([plain.headers["content-encoding"], packed.headers["content-encoding"], refused.headers["content-encoding"]],
                  [undefined, "gzip", undefined], `${path}: encodings`);
      expectEqual([plain.headers.vary, packed.headers.vary], ["Accept-Encoding", "Accept-Encoding"], `${path}: Vary`);
      expect(packed.bytes.length < plain.bytes.length, `${path}: ${packed.bytes.length} bytes compressed, ${plain.bytes.length} plain`);
      expect(gunzipSync(packed.bytes).equals(plain.bytes) && refused.bytes.equals(plain.bytes), `${path}: the bytes once decoded`);
    }
    const icon = await fetchRaw("/favicon.ico", { "Accept-Encoding": "gzip" });
    expectEqual(icon.headers["content-encoding"], undefined, "a bitmap is sent as it is");
  }],

  ["a named profile with a drawn face reaches the server, and undo takes the stroke back", async ({ page }) => {
    await page.fill("#player-name", "Ada");
    await page.click("#grid-tap");  // a phone edits in the full-screen dialog
    await page.locator("#face-dialog").waitFor();
    expectEqual(await page.locator("#face-dialog :is(h1, h2, h3):visible", { hasText: "Draw your face" }).count(), 1, "the dialog's headings");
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
    // The stroke's save, then the status it leaves (an earlier save's "Saved"
    // may show while the last one is still on its way).
    const id = await profileId(page);
    const profile = () => api(page, "GET", `/api/profiles/${id}`).then((a) => a.body);
    // 24 cells: a 2-wide line from column 10 to 21.
    await until(profile, (p) => p.username === "Ada" && avatarCells(p, "#55ff55") === 24, "the name and painted cells on the server");
    await waitForText(statusLine(page), "Saved on your phone");
    await page.click("#undo-btn");
    await until(profile, (p) => avatarCells(p, "#55ff55") === 0, "painted cells after undo");
    await waitForText(statusLine(page), "Saved on your phone");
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

  ["the playlist reorders, restores a refused edit, and the game dialog starts and tunes a game", async ({ page }) => {
    const me = await profileId(page);
    const view = async () => (await api(page, "GET", "/api/playlist")).body;
    // The night starts a game by itself and tops its playlist up with five
    // more (the library's games, the playing one again last).
    let host = await until(view, (v) => v.playing && v.playlist.current === 0 && v.playlist.entries.length === 6 && v.next,
                           "the night's playlist");
    const playing = host.playing;
    const hostTitles = (v) => v.playlist.entries.map((e) => e.title);
    const titles = () => page.locator("#playlist-list .game-title > span:first-child").allTextContents();
    const row = (i) => page.locator("#playlist-list .playlist-row").nth(i);
    const rowsShow = (wanted) => page.waitForFunction((list) => {
      const shown = [...document.querySelectorAll("#playlist-list .game-title > span:first-child")].map((s) => s.textContent);
      return JSON.stringify(shown) === JSON.stringify(list) && document.getElementById("playlist-saving").hidden;
    }, wanted);
    // The page's next edit, as sent and as the host answered it.
    const nextEdit = () => page.waitForResponse((r) => r.url().endsWith("/api/playlist") && r.request().method() === "POST")
      .then((r) => ({ status: r.status(), sent: r.request().postDataJSON() }));

    await page.click('.site-links a[href="/studio#session"]');
    await page.locator("#tab-playlist").waitFor();
    await rowsShow(hostTitles(host));
    const badges = await page.locator("#playlist-list .badge").allTextContents();
    expectEqual([badges[0], badges[1], badges[5]], ["Playing", "Up next · Autoplay", "Autoplay"], "badges");

    // Arrow Up on the last game's handle while the page's own read of the
    // playlist (it reads every 4 s) is still on its way: one place up, as
    // the host confirms.
    const before = hostTitles(host);
    let release;
    const readHeld = new Promise((done) => { release = done; });
    let readSeen;
    const reading = new Promise((done) => { readSeen = done; });
    const holdRead = async (route) => {
      if (route.request().method() === "GET") {
        readSeen();
        await readHeld;
      }
      await route.continue().catch(() => {});
    };
    await page.route("**/api/playlist", holdRead);
    await reading;
    let edit = nextEdit();
    await row(5).locator('[aria-label^="Drag "]').focus();
    await page.keyboard.press("ArrowUp");
    expectEqual(await edit.then((e) => [e.status, e.sent.from, e.sent.to]), [200, 5, 4], "the keyboard move");
    release();
    await page.unroute("**/api/playlist", holdRead);
    host = await view();
    expectEqual(hostTitles(host), [...before.slice(0, 4), before[5], before[4]], "the host's order after the keyboard move");
    await rowsShow(hostTitles(host));

    // Dragging the last game above the playing one lands on the first upcoming place.
    const last = hostTitles(host)[5];
    // hover() scrolls the handle into view and waits until it stands still,
    // so the press lands on it even while the page is still settling.
    edit = nextEdit();
    await row(5).locator('[aria-label^="Drag "]').hover({ position: { x: 5, y: 5 } });
    const top = await row(0).boundingBox();
    await page.mouse.down();
    await page.mouse.move(top.x + 10, top.y + 2, { steps: 4 });
    await page.mouse.up();
    expectEqual(await edit.then((e) => [e.status, e.sent.from, e.sent.to]), [200, 5, 1], "the drag's move");
    host = await view();
    expectEqual(hostTitles(host)[1], last, "the host's first upcoming game");
    await rowsShow(hostTitles(host));

    // Another phone's edit reaches the host just before this page's own: the
    // page's edit is refused, and its list is put back as it was.
    const shown = await titles();
    let other = null;
    let holding = false;
    let open;
    const gate = new Promise((done) => { open = done; });
    const otherFirst = async (route) => {
      if (route.request().method() === "POST") {
        other = await api(page, "POST", "/api/playlist", { expected: route.request().postDataJSON().expected, from: 2, to: 3 });
        holding = true;  // the page's next read waits until its list was looked at
      } else if (holding) {
        await gate;
      }
      await route.continue().catch(() => {});
    };
    await page.route("**/api/playlist", otherFirst);
    edit = nextEdit();
    await row(5).locator('[aria-label^="Remove "]').click();
    const refused = await edit;
    expectEqual([other && other.status, refused.status], [200, 409], "the other edit and this page's");
    await toast(page, "Playlist unavailable or changed. Refresh and try again.");
    await rowsShow(shown);
    open();
    await page.unroute("**/api/playlist", otherFirst);
    host = await view();
    await rowsShow(hostTitles(host));

    // The up-next game's shared settings, as the loaded game declared them.
    const controls = async () => (await api(page, "GET", `/api/settings?profile=${me}&game=${host.next}`)).body;
    const declared = await until(controls, (c) => c && c.settings.rounds, "the up-next game's settings");
    expectEqual(declared.settings.rounds.value, 3, "its rounds before the change");
    await row(1).locator('[aria-label^="Open "]').click();
    await page.locator("#playlist-game").waitFor();
    expectEqual(await page.textContent("#playlist-game-status"), "Up next", "the up-next game's status");
    const change = page.waitForResponse((r) => r.url().endsWith("/api/settings") && r.request().method() === "POST");
    await page.locator('[aria-label="More Rounds"]').click();
    await page.waitForFunction(() => document.querySelector("#playlist-game-settings .stepper span").textContent === "4");
    const changed = await change;
    expectEqual([changed.status(), changed.request().postDataJSON().command],
                [200, { action: "set", instance: declared.instance, expected_revision: declared.revision, values: { rounds: 4 } }],
                "the settings command and its answer");
    expectEqual((await controls()).settings.rounds.value, 4, "the host's rounds after the change");
    await page.screenshot({ path: screenshotPath("06-game-settings") });
    await page.click("#playlist-game-close");

    // The game dialog: a second press confirms starting over the playing game.
    const chosen = host.playlist.entries[3];
    await row(3).locator('[aria-label^="Open "]').click();
    await page.locator("#playlist-game").waitFor();
    await page.click("#playlist-game-play");
    await waitForText(page.locator("#playlist-game-confirm"),
                      `This ends ${TITLE[playing]} for everyone as soon as ${chosen.title} has loaded.`);
    await page.screenshot({ path: screenshotPath("05-game-dialog") });
    const start = page.waitForRequest((r) => r.url().endsWith("/api/playlist/next"));
    await page.click("#playlist-game-play");
    await toast(page, `${chosen.title} starts as soon as it has loaded`);
    expectEqual((await start).postDataJSON(), { profile: me, game: chosen.game, start: true }, "the start");
    await page.locator("#playlist-game").waitFor({ state: "hidden" });
    await until(view, (v) => v.playing === chosen.game, "the chosen game playing");
  }],

  ["a removal tapped while another is on its way is sent once the host has answered the first, and both hold", async ({ page }) => {
    await removeTwoWhileOneIsOnItsWay(page, async (row) => {
      await row.locator('[aria-label^="Open "]').click();
      await page.locator("#playlist-game").waitFor();
      await page.click("#playlist-game-remove");
      await page.locator("#playlist-game").waitFor({ state: "hidden" });
    });
  }],

  ["a second × tapped while a removal is on its way waits for it too; the drag handles show they are off", async ({ page }) => {
    const me = await profileId(page);
    const view = async () => (await api(page, "GET", "/api/playlist")).body;
    // Enough games after the playing one for two removals.
    for (const game of Object.keys(TITLE)) {
      const { playlist } = await view();
      if (playlist.entries.length - playlist.current >= 3) break;
      if (playlist.entries.slice(playlist.current).some((e) => e.game === game)) continue;
      await api(page, "POST", "/api/playlist/queue", { profile: me, game });
    }
    await removeTwoWhileOneIsOnItsWay(page, async (row) => {
      const handles = page.locator("#playlist-list .handle");
      const off = await handles.evaluateAll((list) => list.map((h) => h.disabled && getComputedStyle(h).opacity < 0.5));
      expect(off.length > 0 && off.every(Boolean), `the handles while the first removal is on its way: ${off}`);
      await row.locator('[aria-label^="Remove "]').click();
    });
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
    await statusTakenIn(tab);
    expect(!(await dialog.isVisible()), "an answered version is not asked again");
    version = "0.4.0";
    await waitForText(dialog, "PLAYTEST · VERSION 0.4.0");
    await tab.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expectEqual(await tab.evaluate(() => sessionStorage.getItem("joviad_playtest_later")), "comet@0.4.0", "the deferred version");
    await statusTakenIn(tab);
    expect(!(await dialog.isVisible()), "a deferred version is not asked again in this tab");
    expectEqual(sent.length, 2, "answers sent in all");
    await tab.close();
  }],
], {
  before: () => openPhonePage(undefined, { games: GAMES }),
  after: closePhonePage,
});
