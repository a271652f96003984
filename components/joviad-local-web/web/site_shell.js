// The site shell: the navigation bar, the room's connection state for the
// whole page, toasts, the join link and leaving the room. Written on the
// preact and htm runtime that shell.js carries in front of this file.
import { PUBLIC_SITE } from "./public_site.js";

(() => {
  "use strict";
  const placeholder = document.getElementById("site-shell");
  if (!placeholder) return;
  const { h, render } = window.preact;
  const { useState, useEffect, useRef } = window.preactHooks;
  const html = window.htm.bind(h);

  const CODE = /^[A-Z2-9]{6}$/;
  const body = document.body;
  const local = body.dataset.local === "true" || (body.classList.contains("studio-page") && body.dataset.cloud !== "true");
  if (local) body.dataset.local = "true";

  const session = {
    get: (key) => { try { return sessionStorage.getItem(key); } catch { return null; } },
    set: (key, value) => { try { sessionStorage.setItem(key, value); } catch { /* storage off */ } },
  };
  const stored = (key) => { try { return localStorage.getItem(key); } catch { return null; } };

  // ---- Shared state, redrawn through one listener ----
  const listeners = new Set();
  const state = { connected: session.get("joviad_room_connected") === "true", name: session.get("joviad_nav_name") || "", offer: null };
  const changed = () => listeners.forEach((fn) => fn({ ...state }));
  function useShellState() {
    const [value, set] = useState({ ...state });
    useEffect(() => { listeners.add(set); return () => listeners.delete(set); }, []);
    return value;
  }

  window.updateRoomNavigation = (connected) => {
    const before = window.joviadRoomConnected;
    window.joviadRoomConnected = connected;
    session.set("joviad_room_connected", String(connected));
    state.connected = connected === true;
    changed();
    if (before !== connected) document.dispatchEvent(new CustomEvent("joviad-room-change", { detail: { connected } }));
  };
  window.updatePlayerNavigation = (name) => {
    if (typeof name !== "string" || !name.trim()) return;
    state.name = name.trim();
    session.set("joviad_nav_name", state.name);
    changed();
  };

  // ---- Toasts: one element, moved into an open dialog when there is one ----
  let toastNode = null;
  let toastTimer = 0;
  window.showToast = (text) => {
    if (!toastNode) {
      toastNode = document.createElement("div");
      toastNode.className = "app-toast";
      const textNode = document.createElement("span");
      textNode.setAttribute("role", "status");
      textNode.setAttribute("aria-live", "polite");
      const dismiss = document.createElement("button");
      dismiss.type = "button";
      dismiss.textContent = "×";
      dismiss.setAttribute("aria-label", "Dismiss notification");
      dismiss.addEventListener("click", () => { toastNode.hidden = true; });
      toastNode.append(textNode, dismiss);
      toastNode.addEventListener("pointerenter", () => clearTimeout(toastTimer));
      toastNode.addEventListener("pointerleave", () => { clearTimeout(toastTimer); toastTimer = setTimeout(() => { toastNode.hidden = true; }, 6000); });
    }
    // Inside an open dialog (the only place a modal leaves visible); back to
    // the page when that dialog closes with the toast still showing.
    const dialog = [...document.querySelectorAll("dialog")].reverse().find((d) => d.open);
    (dialog || body).append(toastNode);
    if (dialog) dialog.addEventListener("close", () => { if (dialog.contains(toastNode)) body.append(toastNode); }, { once: true });
    toastNode.firstChild.textContent = text;
    toastNode.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { toastNode.hidden = true; }, 8000);
  };

  // ---- Room poll ----
  const guestToken = () => {
    try { const guest = JSON.parse(session.get("joviad_guest_v1")); return typeof guest.token === "string" ? guest.token : ""; } catch { return ""; }
  };
  let polling = false;
  async function pollCloud() {
    const token = guestToken();
    const response = await fetch("/v1/rooms/status", {
      cache: "no-store", credentials: "same-origin", headers: token ? { "X-Joviad-Room-Token": token } : {}, signal: AbortSignal.timeout(10000),
    });
    if (response.status === 401) { state.offer = null; window.updateRoomNavigation(false); return; }
    if (!response.ok) return;
    const answer = await response.json();
    const offer = !token && answer.playtest_feedback;
    state.offer = offer && typeof offer.game === "string" && typeof offer.version === "string" ? offer : null;
    window.updateRoomNavigation(answer.status === "connected");
  }
  async function poll() {
    if (polling) return;
    if (!local) {
      polling = true;
      try { await pollCloud(); } catch { /* a failed poll changes nothing */ } finally { polling = false; }
      return;
    }
    const profile = stored("joviad_profile_id");
    if (!profile) { window.updateRoomNavigation(false); return; }
    polling = true;
    try {
      const response = await fetch(`/api/profiles/${encodeURIComponent(profile)}/session`,
                                   { cache: "no-store", signal: AbortSignal.timeout(10000) });
      if (response.status === 401) { window.updateRoomNavigation(false); return; }
      if (!response.ok) return;
      const answer = await response.json();
      window.updateRoomNavigation(answer.linked === true);
    } catch { /* a failed poll changes nothing */ } finally {
      polling = false;
    }
  }

  // ---- Leaving the room ----
  async function csrfToken(failure) {
    try {
      const response = await fetch("/auth/session", { credentials: "same-origin", cache: "no-store", signal: AbortSignal.timeout(10000) });
      const csrf = response.ok ? (await response.json()).csrf : "";
      if (typeof csrf === "string" && csrf) return csrf;
    } catch { /* answered below */ }
    throw new Error(failure);
  }
  async function leaveRequest() {
    const post = { method: "POST", credentials: "same-origin", body: "{}", signal: AbortSignal.timeout(10000) };
    const json = { "Content-Type": "application/json" };
    if (local) {
      const bound = stored("joviad_bound_player");
      if (!bound) throw new Error("Open You to refresh your controller connection, then try again.");
      // The host unlinks a player only for the phone bound to it.
      const body = JSON.stringify({ profile: stored("joviad_profile_id") });
      return fetch(`/api/player-links/${encodeURIComponent(bound)}/unlink`, { ...post, body, headers: json });
    }
    const token = guestToken();
    if (token) return fetch("/v1/rooms/guest/leave", { ...post, headers: { ...json, "X-Joviad-Room-Token": token } });
    const csrf = await csrfToken("Please sign in again before leaving the room.");
    return fetch("/v1/pairing/unlink", { ...post, headers: { ...json, "X-Joviad-CSRF": csrf } });
  }
  async function leave() {
    const guest = !local && Boolean(guestToken());
    let response;
    try { response = await leaveRequest(); } catch (e) {
      throw e.name === "Error" && e.message ? e : new Error("Could not leave the room. Please try again.");
    }
    if (!response.ok) {
      const refusal = response.status === 403 ? await response.text().catch(() => "") : "";
      throw new Error(refusal || "Could not leave the room. Please try again.");
    }
    if (guest) {
      try { sessionStorage.removeItem("joviad_guest_v1"); } catch { /* storage off */ }
    }
    try { localStorage.removeItem("joviad_bound_player"); } catch { /* storage off */ }
    document.dispatchEvent(new CustomEvent("joviad-room-left"));
    window.updateRoomNavigation(false);
    return guest;
  }

  // A modal that opens when drawn and tells its owner when it closed
  // (a button, Escape or the backdrop).
  function Modal({ onClose, children, ...props }) {
    const ref = useRef(null);
    useEffect(() => { if (!ref.current.open) ref.current.showModal(); }, []);
    return html`<dialog class="shell-dialog" ref=${ref} onClose=${onClose} ...${props}
                        onClick=${(e) => { if (e.target === ref.current) ref.current.close(); }}>${children(() => ref.current.close())}</dialog>`;
  }

  function LeaveDialog({ onClose }) {
    const [busy, setBusy] = useState(false);
    const [error, setError] = useState("");
    const go = async (close) => {
      setBusy(true);
      setError("");
      try {
        const guest = await leave();
        close();
        window.showToast(guest ? "You left the room." : "You left the room. Your saved player is kept.");
      } catch (e) {
        setError(e.message);
      } finally {
        setBusy(false);
      }
    };
    return html`<${Modal} id="leave-dialog" onClose=${onClose}>${(close) => html`
      <h2>Leave this room?</h2>
      <p>${!local && guestToken() ? "You can scan the QR on the TV to join again." : "Your saved player and drawings will stay with you."}</p>
      ${error && html`<p class="status" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${close}>Stay</button>
        <button type="button" class="btn danger" disabled=${busy} onClick=${() => go(close)}>${busy ? "Leaving…" : "Leave room"}</button>
      </div>`}</${Modal}>`;
  }

  // ---- Playtest feedback (cloud): one answer per offered game version ----
  const answered = new Set();
  const offerKey = (offer) => `${offer.game}@${offer.version}`;
  const wantsFeedback = (offer) => offer && !answered.has(offerKey(offer)) && session.get("joviad_playtest_later") !== offerKey(offer);

  async function sendFeedback(offer, rating, text) {
    const csrf = await csrfToken("Please sign in again to send your answer.");
    let response;
    try {
      response = await fetch("/v1/rooms/playtest-feedback", {
        method: "POST", credentials: "same-origin", signal: AbortSignal.timeout(10000),
        headers: { "Content-Type": "application/json", "X-Joviad-CSRF": csrf },
        body: JSON.stringify({ game: offer.game, version: offer.version, rating, text }),
      });
    } catch {
      throw new Error("Could not send your answer. Please try again.");
    }
    if (response.status === 403) throw new Error("This table moved on. Thanks anyway!");
    if (!response.ok) throw new Error("Could not send your answer. Please try again.");
  }

  function PlaytestDialog({ offer, onClose }) {
    const [rating, setRating] = useState(0);
    const [text, setText] = useState("");
    const [busy, setBusy] = useState(false);
    const [error, setError] = useState("");
    const title = typeof offer.title === "string" && offer.title ? offer.title : offer.game;
    const answer = async (close, skip) => {
      setBusy(true);
      setError("");
      try {
        await sendFeedback(offer, skip ? 0 : rating, skip ? "" : text);
        answered.add(offerKey(offer));
        close();
        if (!skip) window.showToast(`Thanks! The ${title} developer will read this.`);
      } catch (e) {
        setError(e.message);
      } finally {
        setBusy(false);
      }
    };
    // Escape (or the backdrop) puts it off for this version in this tab.
    const later = () => { if (!answered.has(offerKey(offer))) session.set("joviad_playtest_later", offerKey(offer)); onClose(); };
    const verdict = (value, sign, label) => html`<button type="button" class=${`btn${rating === value ? " primary" : ""}`}
        aria-pressed=${rating === value} onClick=${() => setRating(value)}>${sign} ${label}</button>`;
    return html`<${Modal} id="playtest-dialog" onClose=${later}>${(close) => html`
      <p class="eyebrow">${`PLAYTEST · VERSION ${offer.version}`}</p>
      <h2>How was ${title}?</h2>
      <p>You just played a test build. The developer reads every answer.</p>
      <div class="dialog-actions verdicts">${verdict(1, "👍", "Fun")}${verdict(-1, "👎", "Not yet")}</div>
      <textarea id="playtest-text" maxlength="1000" placeholder="What stood out?" aria-label="What stood out?"
                value=${text} onInput=${(e) => setText(e.target.value.slice(0, 1000))}></textarea>
      ${error && html`<p class="status" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" disabled=${busy} onClick=${() => answer(close, true)}>Skip</button>
        <button type="button" class="btn primary" disabled=${busy || !rating} onClick=${() => answer(close, false)}>${busy ? "Sending…" : "Send"}</button>
      </div>`}</${Modal}>`;
  }

  // Every page of the bar is here too: on a narrow phone the bar's strip
  // shows only its first links.
  function MenuDialog({ connected, onClose, onLeave }) {
    const page = current(location.pathname, location.hash);
    return html`<${Modal} class="shell-dialog menu" aria-label="Menu" onClose=${onClose}>${(close) => html`
      <nav class="menu-links" onClick=${(e) => { if (e.target.closest("a")) close(); }}>
        ${barLinks(connected).map(([id, href, text]) => html`<a href=${href} aria-current=${page === id ? "page" : undefined}>${text}</a>`)}
        <a href=${local ? `${PUBLIC_SITE}/developers` : "/developers"}>Developer portal</a>
        <a href=${local ? `${PUBLIC_SITE}/host` : "/host"}>Host a room</a>
        ${connected && html`<button type="button" class="btn" onClick=${() => { close(); onLeave(); }}>Leave room</button>`}
      </nav>`}</${Modal}>`;
  }

  // The bar's pages in order: [id, address, text]; Host keeps its own place.
  // The local server has no games catalog: locally Games is the public site's.
  const barLinks = (connected) => [
    ["games", local ? `${PUBLIC_SITE}/catalog` : "/catalog", "Games"],
    ["docs", "/docs", "Docs"],
    ["you", local ? "/studio" : "/app/#/you", "You"],
    ...(connected ? [["playlist", local ? "/studio#session" : "/app/#/room?section=playlist", "Playlist"]] : []),
  ];

  function current(path, hash) {
    if (path.startsWith("/catalog") || path.startsWith("/games/")) return "games";
    if (path.startsWith("/docs")) return "docs";
    if (path === "/studio" || path === "/" && body.classList.contains("studio-page") || path === "/mobile" || path.startsWith("/session")) {
      return hash === "#session" ? "playlist" : "you";
    }
    if (path === "/host") return "host";
    if (path.startsWith("/developers")) return "developers";
    return "";
  }

  function join() {
    const here = location.pathname === "/studio" || body.classList.contains("studio-page");
    if (!here) { window.joviadNavigate("/studio#join"); return; }
    if (location.hash !== "#join") history.replaceState(history.state, "", `${location.pathname}${location.search}#join`);
    const scanner = document.getElementById("qr-scanner");
    const button = document.getElementById("qr-open");
    if (button && !(scanner && scanner.open)) button.click();
  }

  function Bar() {
    const { connected, name, offer } = useShellState();
    const [feedback, setFeedback] = useState(null);
    useEffect(() => {
      if (local || feedback || !wantsFeedback(offer) || [...document.querySelectorAll("dialog")].some((d) => d.open)) return;
      setFeedback(offer);
    }, [offer]);
    const [, setHash] = useState(location.pathname + location.hash);
    const [menu, setMenu] = useState(false);
    const [leaving, setLeaving] = useState(false);
    useEffect(() => {
      const on = () => setHash(location.pathname + location.hash);
      window.addEventListener("hashchange", on);
      return () => window.removeEventListener("hashchange", on);
    }, []);
    const page = current(location.pathname, location.hash);
    const link = (id, href, text, extra = {}) => html`<a href=${href} aria-current=${page === id ? "page" : undefined} ...${extra}>${text}</a>`;
    return html`<header class="site-bar">
      <a class="logo" href="/"><img src="/web/icon.svg" width="32" height="32" alt="" /><span class="brand"><span class="a">Tave</span><span class="b">lo</span></span></a>
      <nav class="site-links">
        ${barLinks(connected).map(([id, href, text]) => link(id, href, id === "you" && name ? html`You · <span class="nav-name">${name}</span>` : text))}
        ${link("host", local ? `${PUBLIC_SITE}/host` : "/host", "Host", { title: "Host a room" })}
      </nav>
      <div class="site-actions">
        ${!connected && html`<button type="button" class="btn primary" id="shell-join" onClick=${join}>Join</button>`}
        ${connected && html`<button type="button" class="btn" id="shell-leave" onClick=${() => setLeaving(true)}>Leave room</button>`}
        <button type="button" class="btn icon" aria-label="Open menu" onClick=${() => setMenu(true)}>☰</button>
      </div>
      ${menu && html`<${MenuDialog} connected=${connected} onClose=${() => setMenu(false)} onLeave=${() => setLeaving(true)} />`}
      ${leaving && html`<${LeaveDialog} onClose=${() => setLeaving(false)} />`}
      ${feedback && html`<${PlaytestDialog} offer=${feedback} onClose=${() => setFeedback(null)} />`}
    </header>`;
  }

  // ---- In-page navigation ----
  // Each page the site can show in place is a view: the body content of that
  // page (all but the bar's placeholder and scripts) under one wrapper, with
  // its body marks, title, head metadata and style sheets. Switching shows
  // one view and hides the others, so a page's scripts and state live on.
  function kindOf(url) {
    const path = url.pathname;
    // The local server answers "/" with the phone app itself: one view.
    if (path === "/" || path === "/index.html") return local && body.classList.contains("studio-page") ? "studio" : "home";
    if (path === "/host") return "host";
    if (path === "/catalog" || path === "/catalog.html" || /^\/games\/[a-z0-9][a-z0-9_-]*$/.test(path)) return "games";
    if (path === "/studio") return local ? "studio" : "";
    if (path === "/developers" || path.startsWith("/developers/")) return "developers";
    if (path === "/docs" || /^\/docs\/[a-z0-9]+(-[a-z0-9]+)*$/.test(path)) return path;
    return "";
  }
  const META = 'meta[name="description"], meta[property^="og:"], meta[name^="twitter:"], link[rel="canonical"], script[type="application/ld+json"]';
  const SITE_CSS = "/web/site.css";
  const pathOf = (href) => new URL(href, location.href).pathname;
  const sheets = () => [...document.head.querySelectorAll('link[rel="stylesheet"]')];
  const views = new Map();
  const pending = new Map();
  const failed = new Set();
  const loadedScripts = new Set([...document.scripts].filter((s) => s.src).map((s) => pathOf(s.src)));
  let shown = null;
  let shownAddress = location.pathname + location.search;
  let sequence = 0;

  function takeView(kind, doc, pageBody, styles) {
    const node = document.createElement("div");
    node.className = "page-view";
    node.dataset.page = kind;
    for (const child of [...pageBody.childNodes]) {
      if (child.id === "site-shell" || child.nodeName === "SCRIPT") continue;
      node.append(doc === document ? child : document.adoptNode(child));
    }
    return {
      kind, node, styles, scroll: 0,
      bodyClass: pageBody.className, cloud: pageBody.dataset.cloud, local: pageBody.dataset.local,
      title: doc.title, meta: [...doc.head.querySelectorAll(META)].map((m) => m.cloneNode(true)),
    };
  }

  const loadNode = (node) => new Promise((done, fail) => {
    node.addEventListener("load", done, { once: true });
    node.addEventListener("error", fail, { once: true });
  });

  async function fetchView(kind, address) {
    const response = await fetch(address, { credentials: "same-origin" });
    if (response.redirected && new URL(response.url).pathname.startsWith("/auth/")) {
      location.assign(response.url);
      throw new Error("Opening sign in…");
    }
    if (!response.ok) throw new Error("Could not open this page. Try again.");
    const doc = new DOMParser().parseFromString(await response.text(), "text/html");
    // Style sheets first, before the shared one, so the page looks right when shown.
    const styles = [];
    const anchor = sheets().find((l) => pathOf(l.href) === SITE_CSS) || null;
    for (const link of doc.head.querySelectorAll('link[rel="stylesheet"]')) {
      const path = pathOf(link.getAttribute("href"));
      if (path === SITE_CSS) continue;
      styles.push(path);
      if (sheets().some((l) => pathOf(l.href) === path)) continue;
      const added = document.createElement("link");
      added.rel = "stylesheet";
      added.href = path;
      const loaded = loadNode(added);
      document.head.insertBefore(added, anchor);
      try { await loaded; } catch { added.remove(); throw new Error("Could not load this page."); }
    }
    const view = takeView(kind, doc, doc.body, styles);
    view.node.hidden = true;
    placeholder.parentNode.insertBefore(view.node, shown ? shown.node.nextSibling : placeholder.nextSibling);
    views.set(kind, view);
    // Its scripts, once per document, in the order a real load runs them:
    // plain scripts first, then the deferred ones.
    const scripts = [...doc.querySelectorAll("script[src]")].filter((s) => !s.type || /javascript|module/.test(s.type));
    const ordered = [...scripts.filter((s) => !s.defer && s.type !== "module"), ...scripts.filter((s) => s.defer || s.type === "module")];
    for (const source of ordered) {
      const path = pathOf(source.getAttribute("src"));
      if (loadedScripts.has(path)) continue;
      loadedScripts.add(path);
      const script = document.createElement("script");
      if (source.type) script.type = source.type;
      script.src = path;
      script.async = false;
      const loaded = loadNode(script);
      document.body.append(script);
      try { await loaded; } catch { throw new Error("Could not start this page."); }
    }
    return view;
  }

  function show(view, url, replace) {
    if (shown && shown !== view) shown.scroll = window.scrollY;
    for (const other of views.values()) other.node.hidden = other !== view;
    body.className = view.bodyClass;
    for (const mark of ["cloud", "local"]) {
      if (view[mark] === undefined) delete body.dataset[mark]; else body.dataset[mark] = view[mark];
    }
    if (local) body.dataset.local = "true";
    document.title = view.title;
    document.head.querySelectorAll(META).forEach((m) => m.remove());
    document.head.append(...view.meta.map((m) => m.cloneNode(true)));
    for (const link of sheets()) {
      const path = pathOf(link.href);
      link.disabled = !(path === SITE_CSS || view.styles.includes(path));
    }
    const address = url.pathname + url.search + url.hash;
    if (replace) history.replaceState({ joviad: true }, "", address);
    else history.pushState({ joviad: true }, "", address);
    shown = view;
    shownAddress = url.pathname + url.search;
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    document.dispatchEvent(new CustomEvent("joviad-page-change", { detail: { page: view.kind } }));
    let target = null;
    if (view.kind.startsWith("/docs") && url.hash) {
      try {
        const id = decodeURIComponent(url.hash.slice(1));
        target = [...view.node.querySelectorAll("[id]")].find((node) => node.id === id) || null;
      } catch { /* a malformed fragment scrolls nowhere */ }
    }
    if (target) target.scrollIntoView({ block: "start" });
    else window.scrollTo(0, view.scroll);
  }

  async function navigate(address, replace = false) {
    const url = new URL(address, location.href);
    const kind = kindOf(url);
    if (!shown || !kind || failed.has(kind) || url.origin !== location.origin) { location.assign(url.href); return; }
    const mine = ++sequence;
    let view = views.get(kind);
    if (!view) {
      if (!pending.has(kind)) pending.set(kind, fetchView(kind, url.pathname + url.search).finally(() => pending.delete(kind)));
      try {
        view = await pending.get(kind);
      } catch (error) {
        failed.add(kind);
        window.showToast(error.message);
        return;
      }
    }
    if (mine !== sequence) return;
    show(view, url, replace);
  }
  window.joviadNavigate = (address) => navigate(address);

  function setUpNavigation() {
    const kind = kindOf(location);
    if (!kind) {
      window.joviadNavigate = (address) => location.assign(address);
      return;
    }
    const sheetsHere = sheets().map((l) => pathOf(l.href)).filter((p) => p !== SITE_CSS);
    shown = takeView(kind, document, body, sheetsHere);
    placeholder.after(shown.node);
    views.set(kind, shown);
    history.replaceState({ joviad: true }, "", location.href);
    document.addEventListener("click", (event) => {
      if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      const link = event.target.closest && event.target.closest("a[href]");
      if (!link || link.hasAttribute("download") || (link.target && link.target !== "_self")) return;
      const url = new URL(link.href, location.href);
      if (url.origin !== location.origin || !kindOf(url) || url.searchParams.has("claim") || url.searchParams.has("seat")) return;
      // A link to another place on the same page is the browser's own business.
      if (url.pathname + url.search === shownAddress && url.hash) return;
      event.preventDefault();
      navigate(url.href);
    });
    window.addEventListener("popstate", () => {
      if (location.pathname + location.search === shownAddress) return;
      navigate(location.href, true);
    });
  }

  // ---- Start-up ----
  setUpNavigation();
  placeholder.replaceChildren();
  render(html`<${Bar} />`, placeholder);
  const query = new URLSearchParams(location.search);
  const r = query.get("r");
  if (r !== null && CODE.test(r) && (query.has("claim") || query.has("seat"))) {
    // A character's or seat's link from the TV: its room code goes with the
    // claim, as the proof that this phone has seen the TV.
    session.set("joviad_claim_code", r);
    query.delete("r");
    history.replaceState(history.state, "", `${location.pathname}?${query}${location.hash}`);
    shownAddress = location.pathname + location.search;
  } else if (r !== null && CODE.test(r)) {
    session.set("joviad_room_code", r);
    if (!body.classList.contains("studio-page")) { location.replace("/studio"); return; }
    history.replaceState({ joviad: true }, "", "/studio");
    shownAddress = "/studio";
  }
  poll();
  setInterval(() => { if (!document.hidden) poll(); }, 3000);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) poll(); });
  document.addEventListener("joviad-guest-change", poll);
})();
