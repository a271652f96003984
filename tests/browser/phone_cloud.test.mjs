// The phone web app as the cloud service hosts it: the real page and scripts
// from the real server, with the body marked as the cloud's copy, and the
// cloud service's account and room routes stood in by the test. The account's
// faces and saves, joining a room by code up to the connected room, a scanned
// seat link's pairing question, and a playlist edit the host must confirm.
import { ORIGIN, closePhonePage, expect, expectEqual, openPhonePage, run, toast, waitForText } from "./harness.mjs";

// A face backup as the account keeps it: two faces, the second one current.
const WORKSPACE = {
  format: "joviad-character-backup", exportedAt: "2026-12-01T10:00:00.000Z", gridSize: 48, username: "Zed",
  skinColor: "#925c3b", activeArtworkId: "art_b",
  artworks: [{ id: "art_a", name: "Plain", runs: [2304, 0] }, { id: "art_b", name: "Green dot", runs: [1000, 0, 1, 1, 1303, 0] }],
  version: 2, palette: ["#55ff55"],
};

// The cloud service's side: the signed-in account, its stored document and
// the room as the host last reported it. Every request is recorded.
function standInCloud() {
  const cloud = {
    sent: [],
    document: { revision: 7, profile: { display_name: "Zed", skin_color: "#925c3b", avatar: null }, workspace: WORKSPACE },
    room: { status: "none" },
    tickets: { T1: { seat: 2, remembered: false, main_available: true } },
    onPost: {},
  };
  const json = (route, value, status = 200) => route.fulfill({ status, contentType: "application/json", body: JSON.stringify(value) });
  cloud.install = async (context) => {
    // The page itself: the local server's copy, marked as the cloud's.
    await context.route(`${ORIGIN}/studio`, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace('<body class="studio-page">', '<body class="studio-page" data-cloud="true">');
      expect(body.includes('data-cloud="true"'), "the page's body could be marked");
      await route.fulfill({ response, body });
    });
    await context.route("**/get?**", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><title>get</title>" }));
    await context.route(/\/(auth|v1)\//, (route) => {
      const request = route.request();
      const path = new URL(request.url()).pathname;
      const method = request.method();
      const body = request.postData() ? request.postDataJSON() : undefined;
      if (method !== "GET") cloud.sent.push({ method, path, csrf: request.headers()["x-joviad-csrf"], body });
      if (path === "/auth/session") return json(route, { csrf: "c5rf" });
      if (path === "/v1/me") return json(route, { id: "acc1", preferences: {} });
      if (path === "/v1/me/studio" && method === "GET") return json(route, cloud.document);
      if (path === "/v1/me/studio") {
        if (body.revision !== cloud.document.revision) return json(route, {}, 409);
        cloud.document = { ...body, revision: body.revision + 1 };
        return json(route, cloud.document);
      }
      if (path === "/v1/rooms/status") return json(route, cloud.room);
      if (path.startsWith("/v1/pairing/") && method === "GET") {
        const ticket = cloud.tickets[decodeURIComponent(path.slice("/v1/pairing/".length))];
        return ticket ? json(route, ticket) : json(route, { error: "expired" }, 404);
      }
      const answer = cloud.onPost[path];
      if (answer) answer(body);
      return route.fulfill({ status: 204 });
    });
  };
  cloud.posts = (path) => cloud.sent.filter((s) => s.path === path);
  return cloud;
}


const statusLine = (page) => page.locator("#status-msg");
// A fresh load of the page (a bare change of fragment would not load it again).
const open = async (page, path) => { await page.goto("about:blank"); await page.goto(`${ORIGIN}${path}`); };
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

await run([
  ["the account's faces and name fill the page, saves carry its revision, and a refused save stays pending", async ({ page, cloud }) => {
    await open(page, "/studio");
    await waitForText(statusLine(page), "Saved to your Tavelo account");
    expectEqual(await page.inputValue("#player-name"), "Zed", "the account's name");
    expectEqual(await page.locator("#artwork-gallery .face-name").allTextContents(), ["Plain", "Green dot"], "the account's faces");
    expectEqual(await page.locator("#artwork-gallery .face-row", { hasText: "Editing" }).locator(".face-name").textContent(), "Green dot",
                "the current face");
    await waitForText(page.locator("#gallery-help"), "Your faces sync with your Tavelo account.");
    expect(!(await page.locator("#account-settings").isHidden()), "the account settings are offered");
    expectEqual(cloud.posts("/v1/me/studio").length, 0, "saves made by start-up");
    // This account's data lives under its own prefix.
    expect((await stored(page, "cloud:acc1:joviad_artworks")) !== null && (await stored(page, "joviad_artworks")) === null,
           "faces stored under the account's prefix");

    await page.fill("#player-name", "Zoe");
    await page.waitForFunction(() => document.getElementById("status-msg").textContent === "Saving…");
    await waitForText(statusLine(page), "Saved to your Tavelo account");
    const first = cloud.posts("/v1/me/studio").at(-1);
    expectEqual([first.method, first.csrf, first.body.revision, first.body.profile.display_name, first.body.profile.skin_color],
                ["PUT", "c5rf", 7, "Zoe", "#925c3b"], "the save");
    expectEqual(first.body.workspace.artworks.map((a) => a.name), ["Plain", "Green dot"], "the saved workspace");
    expectEqual(JSON.parse(first.body.profile.avatar).px.filter((c) => c === "#55ff55").length, 1, "the current face as the avatar");
    expectEqual(await stored(page, "cloud:acc1:pending"), null, "pending after a save went through");

    // Another device saved meanwhile: this phone's save is refused and kept pending.
    cloud.document = { ...cloud.document, revision: 9, profile: { ...cloud.document.profile, display_name: "Elsewhere" } };
    await page.fill("#player-name", "Zoë");
    await waitForText(statusLine(page), "⚠️ Another device saved changes. Export your work before refreshing; your local copy is kept.");
    const pending = JSON.parse(await stored(page, "cloud:acc1:pending"));
    expectEqual([pending.revision, pending.profile.display_name], [8, "Zoë"], "the pending save");

    // A reload keeps the phone's copy and says so; later saves still claim the
    // revision they were made on, so they never overwrite the other device's.
    await page.reload();
    await waitForText(statusLine(page), "Local changes need attention. Export before refreshing if another device edited your profile.");
    expectEqual(await page.inputValue("#player-name"), "Zoë", "the name after the reload");
    await page.fill("#player-name", "Zoey");
    await waitForText(statusLine(page), "⚠️ Another device saved changes.");
    expectEqual(cloud.posts("/v1/me/studio").map((s) => s.body.revision), [7, 8, 8], "revisions sent");
    expectEqual(cloud.document.profile.display_name, "Elsewhere", "the other device's save stands");
  }],

  ["a room code joins the cloud room, the pickup becomes the connected room, and the main-player box reaches the cloud", async ({ page, cloud }) => {
    cloud.room = { status: "none" };
    cloud.onPost["/v1/rooms/join"] = () => { cloud.room = { status: "waiting", expires: Math.floor(Date.now() / 1000) + 150 }; };
    await open(page, "/studio#room=ABC234");
    await toast(page, "Walk your unlinked character to your door in the lobby and stand there to connect. Pickup expires in 3 minutes.");
    expectEqual(new URL(page.url()).hash, "", "the address after taking the code");
    expectEqual(cloud.posts("/v1/rooms/join").map((s) => [s.csrf, s.body]), [["c5rf", { code: "ABC234" }]], "the join (the remember box left alone)");
    await page.locator("#room-cancel").waitFor();
    await page.locator("#remember-player-card").waitFor();

    cloud.room = { status: "connected", room_code: "ABC234", remembered: false, main_player: false };
    await toast(page, "Connected! Your saved character now follows your controller.");
    // A game picked before joining opens once the room is there.
    await page.evaluate(() => sessionStorage.setItem("joviad_play_after_join_v1", JSON.stringify({ game: "comet", expires: Date.now() + 60000 })));
    await page.waitForURL(`${ORIGIN}/get?game=comet`);

    await open(page, "/studio");
    await waitForText(page.locator("#room-leave"), "Leave room ABC234");
    expect(await page.locator("#qr-open").isHidden() && await page.evaluate(() => document.getElementById("room-form").hidden),
           "the Join button and the code form hide in the room");
    expect(await page.locator("#room-cancel").isHidden(), "no pickup to cancel once connected");
    await page.click("#main-player");
    await toast(page, "You are the main player on this Tavelo.");
    expectEqual(cloud.posts("/v1/rooms/main-player").at(-1).body, { enabled: true, code: "ABC234" }, "the main-player change");
    expect(await page.locator("#remember-player").isChecked(), "a main player is remembered");

    cloud.onPost["/v1/pairing/unlink"] = () => { cloud.room = { status: "none" }; };
    await page.click("#room-leave");
    await toast(page, "You left the room. Your saved player is kept.");
    await page.locator("#qr-open").waitFor();
    expect(await page.locator("#room-leave").isHidden(), "the Leave button after leaving");
    expect(await page.evaluate(() => !document.getElementById("room-form").hidden), "the code form is back");
  }],

  ["a scanned seat link asks before pairing, and an expired link says so", async ({ page, cloud }) => {
    await open(page, "/studio#pair=T1");
    const dialog = page.locator("#pair-dialog");
    await waitForText(dialog, "Your saved character will connect to player 3 in the room you scanned. "
                              + "You will become the main player here and return on startup. Uncheck Remember me to join just this time.");
    expectEqual(new URL(page.url()).hash, "", "the address after taking the ticket");
    expect(await page.locator("#pair-remember").isChecked(), "Remember is offered ticked to a future main player");
    await page.click("#pair-accept");
    await toast(page, "Connected to the room.");
    await dialog.waitFor({ state: "detached" });
    expectEqual(cloud.posts("/v1/pairing/claim").map((s) => s.body), [{ ticket: "T1", remember: true }], "the claim");
    expectEqual(await page.evaluate(() => sessionStorage.getItem("joviad_pair")), null, "the ticket after the claim");

    await open(page, "/studio#pair=T9");
    await waitForText(dialog, "Room link expired");
    await waitForText(dialog, "Close this screen and scan the lobby QR again.");
    expect(await page.locator("#pair-accept").isHidden(), "no Accept for an expired link");
    expectEqual(await page.evaluate(() => sessionStorage.getItem("joviad_pair")), null, "the expired ticket");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  }],

  ["a playlist edit waits for the host's confirmation of its own request", async ({ page, cloud }) => {
    const playlist = { entries: [{ game: "a", title: "Alpha" }, { game: "b", title: "Bravo" }], current: 0, queued: 0 };
    cloud.room = { status: "connected", fresh: true, discovery: { playlist, current: "a", next: "b" } };
    await open(page, "/studio");
    await page.waitForFunction(() => window.joviadStorage);
    expectEqual(await page.evaluate(() => window.joviadStorage.playlist()), { playlist, playing: "a", next: "b" }, "the view");
    const moved = { ...playlist, entries: playlist.entries.slice().reverse() };
    cloud.onPost["/v1/rooms/next"] = (body) => {
      // The host takes it after a moment; the status then names the request.
      setTimeout(() => { cloud.room = { ...cloud.room, discovery: { ...cloud.room.discovery, playlist: moved, acknowledged: body.request_id } }; }, 1500);
    };
    const edit = { expected: playlist, from: 1, to: 0 };
    const view = await page.evaluate((change) => window.joviadStorage.playlist(change), edit);
    expectEqual(view.playlist, moved, "the confirmed view");
    const sent = cloud.posts("/v1/rooms/next").at(-1).body;
    expectEqual(sent.edit, edit, "the edit sent");
    expect(/^[0-9a-f-]{36}$/.test(sent.request_id), `a fresh request id: ${sent.request_id}`);

    // Another phone's choice reaches the host first.
    cloud.onPost["/v1/rooms/next"] = () => { cloud.room = { ...cloud.room, selection: { id: "someone-else" } }; };
    const refused = await page.evaluate((change) => window.joviadStorage.playlist(change).then(() => "", (e) => e.message), edit);
    expectEqual(refused, "Another player changed the queue. Refresh and try again.", "a change overtaken by another player's");
  }],
], {
  before: async () => {
    const cloud = standInCloud();
    return { ...(await openPhonePage((context) => cloud.install(context))), cloud };
  },
  after: closePhonePage,
});
