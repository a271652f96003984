// The phone-screen script in Chromium: served by the real web server, it
// keeps retrying a refused connection with waits of 500, 1,000, 2,000, 4,000
// and then 5,000 ms (read on the page's own clock), queues 32 sends while
// offline and drops the 33rd and later ones, and delivers the queue in order
// once a connection opens.
import { ORIGIN, expect, expectEqual, launchBrowser, run, startDaemon } from "./harness.mjs";

// Records every socket the page makes, with the page-clock time it was made.
const RECORD_SOCKETS = () => {
  const Real = window.WebSocket;
  window.__sockets = [];
  window.WebSocket = class extends Real {
    constructor(url) {
      super(url);
      window.__sockets.push({ url, at: Date.now() });
    }
  };
};

// A game's phone page (here a stand-in, as a game's folder would serve it)
// that loads the script from the real server.
async function companionPage(browser, path) {
  const page = await browser.newPage();
  await page.clock.install({ time: 0 });
  await page.addInitScript(RECORD_SOCKETS);
  await page.route("**/play/**", (route) => route.fulfill({
    contentType: "text/html", body: '<!doctype html><title>pad</title><script src="/assets/companion.js"></script>',
  }));
  await page.goto(`${ORIGIN}${path}`);
  await page.clock.pauseAt(10000);
  return page;
}
// The page's clock is paused, so waits poll on real time rather than on animation frames.
const POLL = { polling: 20, timeout: 5000 };
const sockets = (page) => page.evaluate(() => window.__sockets.length);
async function waitForSockets(page, count) {
  await page.waitForFunction((n) => window.__sockets.length >= n, count, POLL);
}

await run([
  ["a refused connection is retried after 500, 1000, 2000, 4000 and 5000 ms", async ({ browser }) => {
    const page = await companionPage(browser, "/play/g/index.html?profile=p%201");
    await page.evaluate(() => {
      window.__statuses = [];
      window.link = window.Joviad.connect(() => {}, (s) => window.__statuses.push(s));
    });
    await waitForSockets(page, 1);
    const first = await page.evaluate(() => window.__sockets[0].url);
    expectEqual(first, "ws://127.0.0.1:7913/api/companion/ws?profile=p%201&game=g", "the address");
    for (const [attempt, wait] of [[1, 500], [2, 1000], [3, 2000], [4, 4000], [5, 5000], [6, 5000]]) {
      // The refusal arrives on its own; the next attempt waits for the page's clock.
      await page.waitForFunction((n) => window.__statuses.filter((s) => s === "reconnecting").length >= n, attempt, POLL);
      await page.clock.runFor(wait - 1);
      expectEqual(await sockets(page), attempt, `sockets 1 ms before the wait of ${wait} ms`);
      await page.clock.runFor(1);
      expectEqual(await sockets(page), attempt + 1, `sockets after the wait of ${wait} ms`);
    }
    // close() while a retry is scheduled: nothing opens again.
    await page.waitForFunction(() => window.__statuses.filter((s) => s === "reconnecting").length >= 7, null, POLL);
    await page.evaluate(() => window.link.close());
    await page.clock.runFor(20000);
    expectEqual(await sockets(page), 7, "sockets after close");
    expect(!(await page.evaluate(() => window.__statuses.includes("connected"))), "no connection was reported");
    await page.close();
  }],

  ["sends wait while offline, the 33rd is dropped, the rest go out in order on open", async ({ browser }) => {
    const page = await companionPage(browser, "/play/quiz/?profile=p");
    const received = [];
    let accept = false;
    await page.routeWebSocket(/\/api\/companion\/ws/, (ws) => {
      if (!accept) { ws.close(); return; }
      ws.onMessage((text) => received.push(JSON.parse(text)));
      ws.send(JSON.stringify({ hello: "phone" }));
      ws.send("not json");
    });
    await page.evaluate(() => {
      window.__got = [];
      window.__statuses = [];
      window.link = window.Joviad.connect((m) => window.__got.push(m), (s) => window.__statuses.push(s));
      for (let i = 1; i <= 40; i++) window.link.send({ tap: i });
    });
    await page.waitForFunction(() => window.__statuses.includes("reconnecting"), null, POLL);
    accept = true;
    await page.clock.runFor(500);
    await page.waitForFunction(() => window.__statuses.includes("connected"), null, POLL);
    await page.waitForFunction(() => window.__got.length >= 1, null, POLL);
    const deadline = Date.now() + 5000;
    while (received.length < 32 && Date.now() < deadline) await new Promise((done) => setTimeout(done, 20));
    expectEqual(received.map((m) => m.tap), Array.from({ length: 32 }, (_, i) => i + 1), "delivered sends");
    expectEqual(await page.evaluate(() => window.__got), [{ hello: "phone" }], "messages from the game (the bad one ignored)");
    expectEqual(await page.evaluate(() => [window.Joviad.profile, window.Joviad.game]), ["p", "quiz"], "page globals");
    await page.close();
  }],
], {
  before: async () => ({ daemon: await startDaemon(), browser: await launchBrowser() }),
  after: async ({ daemon, browser }) => { await browser.close(); await daemon.stop(); },
});
