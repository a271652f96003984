// The phone app's storage layer: sets up window.joviadStorage (profile,
// room controls, playlist, settings), runs the room-code form and the
// remember-me toggles, then loads studio.js. It speaks only to this origin.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const CODE = /^[A-Z2-9]{6}$/;
  const cloud = document.body.dataset.cloud === "true";
  const toast = (text) => (window.showToast ? window.showToast(text) : undefined);

  // Local storage seen through the account's key prefix (none on the local server).
  let prefix = "";
  const local = {
    get: (key) => { try { return localStorage.getItem(prefix + key); } catch { return null; } },
    set: (key, value) => localStorage.setItem(prefix + key, String(value)),
    remove: (key) => { try { localStorage.removeItem(prefix + key); } catch { /* storage off */ } },
  };
  const session = {
    get: (key) => { try { return sessionStorage.getItem(key); } catch { return null; } },
    set: (key, value) => { try { sessionStorage.setItem(key, value); } catch { /* storage off */ } },
    remove: (key) => { try { sessionStorage.removeItem(key); } catch { /* storage off */ } },
  };

  let csrf = null;
  const fail = (text) => { throw new Error(text); };

  async function readError(response) {
    try { const body = await response.json(); return typeof body.error === "string" ? body.error : ""; } catch { return ""; }
  }

  // A request to the room routes: never cached, given up after 15 s.
  async function roomRequest(path, body) {
    const headers = { "Content-Type": "application/json" };
    if (csrf) headers["X-Joviad-CSRF"] = csrf;
    const init = { cache: "no-store", signal: AbortSignal.timeout(15000), headers, credentials: "same-origin" };
    if (body !== undefined) { init.method = "POST"; init.body = JSON.stringify(body); }
    const response = await fetch(path, init);
    if (response.ok) return response.status === 204 ? undefined : response.json();
    const error = await readError(response);
    const status = response.status;
    if (status === 401 && cloud) { location.replace("/auth/login"); fail("Please sign in."); }
    if (status === 403) {
      fail(cloud && path.includes("/control") ? "In an online room, only the main player can change settings." : "Join the room first.");
    }
    if (status === 409) {
      if (error) fail(error);
      fail(path.includes("settings") || path.includes("/control") ? "The game changed meanwhile. Look again and retry."
                                                                   : "Tavelo cannot play that game right now.");
    }
    if (status === 503) fail("The Tavelo computer is not answering. Try again in a moment.");
    fail("Tavelo did not answer. Try again.");
  }

  // A plain JSON read that is never cached and gives up after 10 s.
  async function fetchJson(path, init = {}) {
    const response = await fetch(path, { cache: "no-store", signal: AbortSignal.timeout(10000), ...init });
    return { ok: response.ok, status: response.status, body: response.ok ? await response.json() : null };
  }
  const postJson = (path, body) => fetchJson(path, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });

  const profileId = () => local.get("joviad_profile_id");

  async function playlist(change) {
    const profile = profileId();
    let linked = false;
    if (profile) {
      try {
        const answer = await fetchJson(`/api/profiles/${encodeURIComponent(profile)}/session`);
        linked = answer.ok && answer.body && answer.body.linked === true;
      } catch { linked = false; }
    }
    if (!linked) {
      if (window.updateRoomNavigation) window.updateRoomNavigation(false);
      fail("Join a room to manage its playlist.");
    }
    const answer = change === undefined ? await fetchJson("/api/playlist") : await postJson("/api/playlist", change);
    if (!answer.ok) fail("Playlist unavailable or changed. Refresh and try again.");
    return answer.body;
  }

  const storage = {
    cloud,
    local,
    pending: null,
    playNext: (game, start = false) => roomRequest("/api/playlist/next", { profile: profileId(), game, start: start === true }),
    queue: (game) => roomRequest("/api/playlist/queue", { profile: profileId(), game }),
    settings: (game) => roomRequest(`/api/settings?profile=${encodeURIComponent(profileId() || "")}&game=${encodeURIComponent(game)}`),
    applySettings: (current, values, action = "set") => roomRequest("/api/settings", {
      profile: profileId(),
      command: { action, instance: current.instance, expected_revision: current.revision, values },
    }),
    playlist,
    async loadProfile(id) {
      const response = await fetch(`/api/profiles/${encodeURIComponent(id)}`, { cache: "no-store" });
      return response.ok ? response.json() : null;
    },
    async save(profile) {
      const response = await fetch("/api/profiles", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(profile),
      });
      if (!response.ok) fail("Could not save profile");
    },
  };

  // The room form, the remember-me card and the pickup button.
  const room = { status: "none", room_code: null, remembered: false, main_player: false };
  let joining = false;
  let rememberBusy = false;
  let cancelBusy = false;

  function showSlots(text) {
    const slots = $("room-code-slots").children;
    for (let i = 0; i < slots.length; i++) slots[i].textContent = text[i] || "·";
  }

  function setStatus(text) { $("room-status").textContent = text; }

  async function join() {
    const field = $("room-code");
    const code = field.value.trim().toUpperCase();
    if (!CODE.test(code) || joining) return;
    joining = true;
    field.readOnly = true;
    $("room-form").setAttribute("aria-busy", "true");
    toast("Joining room…");
    try {
      const profile = profileId();
      const saved = local.get("joviad_saved_profile");
      if (!profile || !saved) fail("Open You to create your player first.");
      const stored = await fetch("/api/profiles", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: saved,
      });
      if (!stored.ok) fail("Could not save profile");
      const response = await fetch("/api/local-room/join", {
        method: "POST", headers: { "Content-Type": "application/json" }, cache: "no-store",
        body: JSON.stringify({ code, profile, remember: $("remember-join").checked === true }),
      });
      if (response.status === 429) fail("Too many attempts. Wait a minute before trying again.");
      if (!response.ok) fail("Could not join this room.");
      $("room-cancel").hidden = false;
      toast("Walk your character to your profile door in the lobby to connect.");
      const scanner = $("qr-scanner");
      if (scanner && scanner.open) scanner.close();
    } catch (error) {
      const text = String(error && error.message || "");
      toast(text.startsWith("Too many") ? text
                                        : "Could not join this room. Check the code and that you are not already connected.");
    } finally {
      joining = false;
      field.readOnly = false;
      $("room-form").removeAttribute("aria-busy");
    }
  }

  function wireRoomForm() {
    const field = $("room-code");
    field.addEventListener("input", () => {
      const cleaned = field.value.toUpperCase().replace(/[^A-Z2-9]/g, "").slice(0, 6);
      if (field.value !== cleaned) field.value = cleaned;
      showSlots(cleaned);
      join();
    });
    $("room-form").addEventListener("submit", (event) => {
      event.preventDefault();
      if (!CODE.test(field.value.trim().toUpperCase())) {
        toast("Enter the six-character code on the TV.");
        field.focus();
        return;
      }
      join();
    });
    $("room-cancel").addEventListener("click", async () => {
      if (cancelBusy) return;
      cancelBusy = true;
      $("room-cancel").disabled = true;
      try {
        await roomRequest(`/api/local-room/cancel/${encodeURIComponent(profileId() || "")}`, {});
        toast("Pickup cancelled.");
        $("room-cancel").hidden = true;
      } catch (error) {
        toast(error.message);
      } finally {
        cancelBusy = false;
        $("room-cancel").disabled = false;
      }
    });
  }

  function showRememberCard() {
    const card = $("remember-player-card");
    card.hidden = !(room.status === "connected" || room.status === "waiting");
    if (rememberBusy) return;
    $("remember-player").checked = room.remembered;
    $("main-player").checked = room.main_player;
    $("remember-player").disabled = room.main_player;
    $("remember-guest-options").hidden = room.main_player;
  }

  async function changeRemember(box) {
    if (rememberBusy) { box.checked = !box.checked; return; }
    rememberBusy = true;
    const boxes = [$("remember-player"), $("main-player")];
    boxes.forEach((b) => { b.disabled = true; });
    const profile = encodeURIComponent(profileId() || "");
    try {
      if (box.id === "remember-player") {
        const remember = box.checked;
        await roomRequest(`/api/profiles/${profile}/remember`, { remember });
        room.remembered = remember;
        toast(remember ? "Your player will be waiting here next time." : "Your player will no longer be remembered here.");
      } else {
        const enabled = box.checked;
        const before = room.main_player;
        await roomRequest(`/api/profiles/${profile}/main-player`, { enabled });
        room.main_player = enabled;
        if (enabled || before) room.remembered = enabled;
        toast(enabled ? "You are the main player on this Tavelo." : "Your player will no longer appear automatically.");
      }
    } catch (error) {
      box.checked = !box.checked;
      toast(error.message);
    } finally {
      rememberBusy = false;
      boxes.forEach((b) => { b.disabled = false; });
      showRememberCard();
    }
  }

  function wireRemember() {
    $("remember-player").addEventListener("change", (event) => changeRemember(event.target));
    $("main-player").addEventListener("change", (event) => changeRemember(event.target));
    document.addEventListener("joviad-local-session", (event) => {
      const answer = event.detail || {};
      room.status = answer.linked ? "connected" : answer.waiting ? "waiting" : "none";
      room.remembered = answer.remembered === true;
      room.main_player = answer.main_player === true;
      showRememberCard();
    });
  }

  // The fragment read as a query: #room=CODE keeps the code for joining.
  function takeFragment() {
    const params = new URLSearchParams(location.hash.slice(1));
    const code = params.get("room");
    if (code !== null) {
      session.set("joviad_room_code", code);
      history.replaceState(null, "", location.pathname);
    }
  }

  function start() {
    takeFragment();
    window.joviadStorage = storage;
    wireRoomForm();
    wireRemember();
    const code = session.get("joviad_room_code");
    if (code) {
      session.remove("joviad_room_code");
      $("room-code").value = code;
      showSlots(code);
      // A fresh phone first makes and saves its profile.
      document.addEventListener("joviad-profile-ready", () => join(), { once: true });
    }
    const script = document.createElement("script");
    script.src = "/web/studio.js";
    document.body.appendChild(script);
  }

  try {
    start();
  } catch (error) {
    const alert = document.createElement("p");
    alert.setAttribute("role", "alert");
    alert.textContent = error.message;
    $("studio-main").prepend(alert);
  }
})();
