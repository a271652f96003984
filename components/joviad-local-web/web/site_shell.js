// The site shell: the navigation bar, the room's connection state for the
// whole page, toasts, the join link and leaving the room. Written on the
// preact and htm runtime that shell.js carries in front of this file.
(() => {
  "use strict";
  const placeholder = document.getElementById("site-shell");
  if (!placeholder) return;
  const { h, render } = window.preact;
  const { useState, useEffect, useRef } = window.preactHooks;
  const html = window.htm.bind(h);

  const PUBLIC_SITE = "https://tavelo.app";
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
  const state = { connected: session.get("joviad_room_connected") === "true", name: session.get("joviad_nav_name") || "" };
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
  let polling = false;
  async function poll() {
    if (!local || polling) return;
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
  async function leave() {
    const bound = stored("joviad_bound_player");
    if (!bound) throw new Error("Open You to refresh your controller connection, then try again.");
    const response = await fetch(`/api/player-links/${encodeURIComponent(bound)}/unlink`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: "{}", signal: AbortSignal.timeout(10000),
    });
    if (!response.ok) throw new Error("Could not leave the room. Please try again.");
    try { localStorage.removeItem("joviad_bound_player"); } catch { /* storage off */ }
    document.dispatchEvent(new CustomEvent("joviad-room-left"));
    window.updateRoomNavigation(false);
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
        await leave();
        close();
        window.showToast("You left the room. Your saved player is kept.");
      } catch (e) {
        setError(e.message === "Open You to refresh your controller connection, then try again." ? e.message
                                                                                                 : "Could not leave the room. Please try again.");
      } finally {
        setBusy(false);
      }
    };
    return html`<${Modal} id="leave-dialog" onClose=${onClose}>${(close) => html`
      <h2>Leave this room?</h2>
      <p>Your saved player and drawings will stay with you.</p>
      ${error && html`<p class="status" role="alert">${error}</p>`}
      <div class="dialog-actions">
        <button type="button" class="btn" onClick=${close}>Stay</button>
        <button type="button" class="btn danger" disabled=${busy} onClick=${() => go(close)}>${busy ? "Leaving…" : "Leave room"}</button>
      </div>`}</${Modal}>`;
  }

  function MenuDialog({ connected, onClose, onLeave }) {
    return html`<${Modal} class="shell-dialog menu" aria-label="Menu" onClose=${onClose}>${(close) => html`
      <nav class="menu-links">
        <a href="/docs">Docs</a>
        <a href=${local ? `${PUBLIC_SITE}/developers` : "/developers"}>Developer portal</a>
        <a href=${local ? `${PUBLIC_SITE}/host` : "/host"}>Host a room</a>
        ${connected && html`<button type="button" class="btn" onClick=${() => { close(); onLeave(); }}>Leave room</button>`}
      </nav>`}</${Modal}>`;
  }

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
    if (!here) { location.assign("/studio#join"); return; }
    if (location.hash !== "#join") history.replaceState(history.state, "", `${location.pathname}${location.search}#join`);
    const scanner = document.getElementById("qr-scanner");
    const button = document.getElementById("qr-open");
    if (button && !(scanner && scanner.open)) button.click();
  }

  function Bar() {
    const { connected, name } = useShellState();
    const [hash, setHash] = useState(location.hash);
    const [menu, setMenu] = useState(false);
    const [leaving, setLeaving] = useState(false);
    useEffect(() => {
      const on = () => setHash(location.hash);
      window.addEventListener("hashchange", on);
      return () => window.removeEventListener("hashchange", on);
    }, []);
    const page = current(location.pathname, hash);
    const link = (id, href, text, extra = {}) => html`<a href=${href} aria-current=${page === id ? "page" : undefined} ...${extra}>${text}</a>`;
    return html`<header class="site-bar">
      <a class="logo" href="/"><img src="/web/icon.svg" width="32" height="32" alt="" /><span class="brand"><span class="a">Tave</span><span class="b">lo</span></span></a>
      <nav class="site-links">
        ${link("games", "/catalog", "Games")}
        ${link("docs", "/docs", "Docs")}
        ${link("you", local ? "/studio" : "/app/#/you", name ? html`You · <span class="nav-name">${name}</span>` : "You")}
        ${connected && link("playlist", local ? "/studio#session" : "/app/#/room?section=playlist", "Playlist")}
        ${link("host", local ? `${PUBLIC_SITE}/host` : "/host", "Host", { title: "Host a room" })}
      </nav>
      <div class="site-actions">
        ${!connected && html`<button type="button" class="btn primary" id="shell-join" onClick=${join}>Join</button>`}
        ${connected && html`<button type="button" class="btn" id="shell-leave" onClick=${() => setLeaving(true)}>Leave room</button>`}
        <button type="button" class="btn icon" aria-label="Open menu" onClick=${() => setMenu(true)}>☰</button>
      </div>
      ${menu && html`<${MenuDialog} connected=${connected} onClose=${() => setMenu(false)} onLeave=${() => setLeaving(true)} />`}
      ${leaving && html`<${LeaveDialog} onClose=${() => setLeaving(false)} />`}
    </header>`;
  }

  // ---- Start-up ----
  placeholder.replaceChildren();
  render(html`<${Bar} />`, placeholder);
  const r = new URLSearchParams(location.search).get("r");
  if (r !== null && CODE.test(r)) {
    session.set("joviad_room_code", r);
    if (!body.classList.contains("studio-page")) { location.replace("/studio"); return; }
    history.replaceState(null, "", "/studio");
  }
  poll();
  setInterval(() => { if (!document.hidden) poll(); }, 3000);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) poll(); });
  document.addEventListener("joviad-guest-change", poll);
})();
