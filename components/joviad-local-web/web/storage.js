// The phone app's storage layer: sets up window.joviadStorage (profile,
// room controls, playlist, settings), runs the room-code form and the
// remember-me toggles, then loads studio.js. It speaks only to this origin:
// the local server's routes here, or the cloud service's own routes when the
// page is the cloud's hosted copy (the body's data-cloud="true").
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const CODE = /^[A-Z2-9]{6}$/;
  const GAME = /^[a-z0-9][a-z0-9-]{0,79}$/;
  const cloud = document.body.dataset.cloud === "true";
  const toast = (text) => (window.showToast ? window.showToast(text) : undefined);
  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  // Cloud mode only, where the page always comes over https.
  const uuid = () => crypto.randomUUID();

  // Local storage seen through the account's key prefix (none on the local
  // server), so two accounts on one phone never see each other's data.
  let prefix = "";
  // Whether a write was refused: storage blocked (private mode) or full.
  let storageRefused = false;
  const local = {
    get: (key) => { try { return localStorage.getItem(prefix + key); } catch { return null; } },
    set: (key, value) => {
      try { localStorage.setItem(prefix + key, String(value)); } catch (error) { storageRefused = true; throw error; }
    },
    remove: (key) => { try { localStorage.removeItem(prefix + key); } catch { /* storage off */ } },
  };
  const STORAGE_OFF = "This browser keeps no storage for this page (private browsing, or its storage is full), so your "
    + "player cannot be kept. Open the page in a normal tab, or free some space in the browser, then reload.";
  function storageWorks() {
    if (storageRefused) return false;
    try { localStorage.setItem("joviad_storage_probe", "1"); localStorage.removeItem("joviad_storage_probe"); return true; } catch {
      return false;
    }
  }
  const session = {
    get: (key) => { try { return sessionStorage.getItem(key); } catch { return null; } },
    set: (key, value) => { try { sessionStorage.setItem(key, value); } catch { /* storage off */ } },
    remove: (key) => { try { sessionStorage.removeItem(key); } catch { /* storage off */ } },
  };

  let csrf = null;
  const fail = (text) => { throw new Error(text); };
  const toLogin = () => { location.replace("/auth/login"); fail("Please sign in."); };

  async function readError(response) {
    try { const body = await response.json(); return typeof body.error === "string" ? body.error : ""; } catch { return ""; }
  }
  function jsonHeaders() {
    const headers = { "Content-Type": "application/json" };
    if (csrf) headers["X-Joviad-CSRF"] = csrf;
    return headers;
  }

  // A request to the account's own routes (cloud mode).
  async function accountRequest(path, method = "GET", body) {
    const init = { method, headers: jsonHeaders(), credentials: "same-origin", cache: "no-store" };
    if (body !== undefined) init.body = JSON.stringify(body);
    let response;
    try { response = await fetch(path, init); } catch { fail("Not synced. Your work is saved on this device; try again when connected."); }
    if (response.status === 401) toLogin();
    if (response.status === 429) fail("Too many attempts. Wait a minute before trying again.");
    if (response.status === 409) fail("Another device saved changes. Export your work before refreshing; your local copy is kept.");
    if (!response.ok) fail("Not synced. Your work is saved on this device; try again when connected.");
    return response.status === 204 ? undefined : response.json();
  }

  // A request to the room routes: never cached, given up after 15 s.
  async function roomRequest(path, body) {
    const init = { cache: "no-store", signal: AbortSignal.timeout(15000), headers: jsonHeaders(), credentials: "same-origin" };
    if (body !== undefined) { init.method = "POST"; init.body = JSON.stringify(body); }
    const response = await fetch(path, init);
    if (response.ok) return response.status === 204 ? undefined : response.json();
    const error = await readError(response);
    const status = response.status;
    if (status === 401 && cloud) toLogin();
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

  // ---- Local mode: the local server's routes ----
  // A request that got no answer says nothing about the room: the phone or
  // the TV is off the network for now, and the page stays where it is.
  const unreachable = () => fail(navigator.onLine === false
    ? "This phone is offline. The playlist comes back once it is on the network again."
    : "Can't reach the TV. Check that this phone is on the TV's Wi-Fi; the playlist comes back once the TV answers.");
  async function localPlaylist(change) {
    const profile = profileId();
    if (!profile) {
      if (window.updateRoomNavigation) window.updateRoomNavigation(false);
      fail("Join a room to manage its playlist.");
    }
    let session;
    try { session = await fetchJson(`/api/profiles/${encodeURIComponent(profile)}/session`); } catch { unreachable(); }
    if (!session.ok) unreachable();
    if (!session.body || session.body.linked !== true) {
      if (window.updateRoomNavigation) window.updateRoomNavigation(false);
      fail("Join a room to manage its playlist.");
    }
    let answer;
    try {
      answer = change === undefined ? await fetchJson("/api/playlist") : await postJson("/api/playlist", { ...change, profile });
    } catch { unreachable(); }
    if (!answer.ok) fail("Playlist unavailable or changed. Refresh and try again.");
    return answer.body;
  }

  const localOperations = {
    playNext: (game, start = false) => roomRequest("/api/playlist/next", { profile: profileId(), game, start: start === true }),
    queue: (game) => roomRequest("/api/playlist/queue", { profile: profileId(), game }),
    settings: (game) => roomRequest(`/api/settings?profile=${encodeURIComponent(profileId() || "")}&game=${encodeURIComponent(game)}`),
    applySettings: (current, values, action = "set") => roomRequest("/api/settings", {
      profile: profileId(),
      command: { action, instance: current.instance, expected_revision: current.revision, values },
    }),
    playlist: localPlaylist,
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

  // ---- Cloud mode: the cloud service's routes for this account ----
  const roomStatus = () => roomRequest("/v1/rooms/status");
  function roomView(status) {
    if (!status || status.status !== "connected") fail("Join a room to manage its playlist.");
    const discovery = status.discovery;
    if (status.fresh !== true || !discovery || !discovery.playlist) fail("Waiting for your lobby to connect.");
    return { playlist: discovery.playlist, playing: discovery.current, next: discovery.next };
  }
  async function cloudSettings(game) {
    const status = await roomStatus();
    const controls = status && status.discovery && status.discovery.controls;
    return controls && controls.game === game ? controls : null;
  }
  const cloudPlayNext = (game, start = false) => roomRequest("/v1/rooms/next", { game, request_id: uuid(), start: start === true });

  const cloudOperations = {
    playNext: cloudPlayNext,
    queue: (game) => cloudPlayNext(game),
    settings: cloudSettings,
    // The host applies a command on its next poll: watch the controls until
    // their revision moves (or they go away).
    async applySettings(current, values, action = "set") {
      await roomRequest("/v1/rooms/agent/control", {
        request_id: uuid(), game: current.game,
        command: { action, instance: current.instance, expected_revision: current.revision, values },
      });
      for (let i = 0; i < 8; i++) {
        await sleep(1000);
        const now = await cloudSettings(current.game);
        if (now === null || now.revision !== current.revision) return now;
      }
      return cloudSettings(current.game);
    },
    async playlist(change) {
      if (change === undefined) return roomView(await roomStatus());
      const id = uuid();
      await roomRequest("/v1/rooms/next", { edit: change, request_id: id });
      for (let i = 0; i < 12; i++) {
        await sleep(1000);
        const status = await roomStatus();
        const discovery = (status && status.discovery) || {};
        if (discovery.acknowledged === id) return roomView(status);
        const selection = status && status.selection;
        if (selection && selection.id !== undefined && selection.id !== null && selection.id !== id) {
          fail("Another player changed the queue. Refresh and try again.");
        }
      }
      fail("Your host has not confirmed the change. Refresh before trying again.");
    },
    async loadProfile() {
      const profile = storage.initial && storage.initial.profile;
      if (!profile) return null;
      return { username: profile.display_name, skin_color: profile.skin_color, avatar: profile.avatar };
    },
    // The save lands under `pending` first: a failed one stays there (and
    // keeps its revision for the next try) until a later save goes through.
    async save(profile, workspace) {
      let queued = null;
      try { queued = JSON.parse(local.get("pending") || "null"); } catch { queued = null; }
      const revision = queued && queued.revision !== undefined ? queued.revision : storage.initial && storage.initial.revision;
      const payload = {
        revision,
        profile: { display_name: profile.username, skin_color: profile.skin_color, avatar: profile.avatar },
        workspace: JSON.parse(workspace),
      };
      const text = JSON.stringify(payload);
      local.set("pending", text);
      storage.pending = text;
      storage.initial = await accountRequest("/v1/me/studio", "PUT", payload);
      local.remove("pending");
      storage.pending = null;
    },
  };

  const storage = { cloud, local, pending: null, ...(cloud ? cloudOperations : localOperations) };
  // Whether a join was refused because the server no longer holds this
  // phone's profile: the page then sends the profile again and tries once more.
  storage.profileGone = async (response) => response.status === 404 &&
    (await response.clone().text().catch(() => "")) === "The TV does not know this phone's player. Send it again.";

  // ---- The room form, the remember-me card and the pickup button ----
  const room = { status: "none", room_code: null, remembered: false, main_player: false, expires: null };
  let joining = false;
  let rememberBusy = false;
  let cancelBusy = false;
  // When a local join by code was made that still waits for its pickup (0: none).
  let awaitingPickup = 0;

  function showSlots(text) {
    const slots = $("room-code-slots").children;
    for (let i = 0; i < slots.length; i++) slots[i].textContent = text[i] || "·";
  }
  // Once its join is over (refused, picked up or gone), a code
  // is not offered again: after a restart the room has another.
  function clearCode() {
    $("room-code").value = "";
    showSlots("");
  }

  // A join says "remember" only when the box is ticked: a join that leaves it
  // out lets the host decide (the first player becomes its main player) and
  // keeps what it already remembers of this player.
  const rememberChoice = () => ($("remember-join").checked ? { remember: true } : {});

  async function joinLocal(code) {
    const profile = profileId();
    const saved = local.get("joviad_saved_profile");
    if (!profile || !saved) fail(storageWorks() ? "Open You to create your player first." : STORAGE_OFF);
    const send = async () => {
      const stored = await fetch("/api/profiles", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: saved,
      });
      if (!stored.ok) fail("Could not save profile");
    };
    const ask = () => fetch("/api/local-room/join", {
      method: "POST", headers: { "Content-Type": "application/json" }, cache: "no-store",
      body: JSON.stringify({ code, profile, ...rememberChoice() }),
    });
    await send();
    let response = await ask();
    if (await storage.profileGone(response)) { await send(); response = await ask(); }
    if (response.status === 429) fail("Too many attempts. Wait a minute before trying again.");
    // A code the server refused is not offered again.
    if (response.status === 404) clearCode();
    // A refusal the server explains (the TV's room is on the cloud) is told as it is.
    if (response.status === 409) {
      const text = await response.text().catch(() => "");
      if (text) throw Object.assign(new Error(text), { told: true });
    }
    if (!response.ok) fail("Could not join this room.");
    $("room-cancel").hidden = false;
    // The session poll tells when the pickup happened.
    awaitingPickup = Date.now();
    toast("Walk your character to your profile door in the lobby to connect.");
  }

  async function join() {
    const field = $("room-code");
    const code = field.value.trim().toUpperCase();
    if (!CODE.test(code) || joining) return;
    joining = true;
    field.readOnly = true;
    $("room-form").setAttribute("aria-busy", "true");
    toast("Joining room…");
    try {
      if (cloud) await roomRequest("/v1/rooms/join", { code, ...rememberChoice() });
      else await joinLocal(code);
      const scanner = $("qr-scanner");
      if (scanner && scanner.open) scanner.close();
    } catch (error) {
      const text = String(error && error.message || "");
      toast(text.startsWith("Too many") || text === STORAGE_OFF || (error && error.told) ? text
        : "Could not join this room. Check the code and that you are not already connected.");
    } finally {
      joining = false;
      field.readOnly = false;
      $("room-form").removeAttribute("aria-busy");
    }
    if (cloud) readStatus();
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
        if (cloud) await roomRequest("/v1/rooms/cancel", {});
        else await roomRequest(`/api/local-room/cancel/${encodeURIComponent(profileId() || "")}`, {});
        toast("Pickup cancelled.");
        $("room-cancel").hidden = true;
        awaitingPickup = 0;
      } catch (error) {
        toast(error.message);
      } finally {
        cancelBusy = false;
        $("room-cancel").disabled = false;
      }
    });
    if (cloud) {
      $("room-leave").addEventListener("click", async () => {
        try {
          await roomRequest("/v1/pairing/unlink", {});
          toast("You left the room. Your saved player is kept.");
          readStatus();
        } catch (error) {
          toast(error.message);
        }
      });
    }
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
        if (cloud) await roomRequest("/v1/rooms/remember", { remember, code: room.room_code });
        else await roomRequest(`/api/profiles/${profile}/remember`, { remember });
        room.remembered = remember;
        toast(remember ? "Your player will be waiting here next time." : "Your player will no longer be remembered here.");
      } else {
        const enabled = box.checked;
        const before = room.main_player;
        if (cloud) await roomRequest("/v1/rooms/main-player", { enabled, code: room.room_code });
        else await roomRequest(`/api/profiles/${profile}/main-player`, { enabled });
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
    if (cloud) return;
    document.addEventListener("joviad-local-session", (event) => {
      const answer = event.detail || {};
      room.status = answer.linked ? "connected" : answer.waiting ? "waiting" : "none";
      // A read sent before the join may still answer "none"; every read
      // ends within 10 s.
      const over = answer.linked || (!answer.waiting && Date.now() - awaitingPickup > 10000);
      if (awaitingPickup && over) {
        awaitingPickup = 0;
        clearCode();
        if (answer.linked) toast("Connected! Your saved character now follows your controller.");
      }
      room.remembered = answer.remembered === true;
      room.main_player = answer.main_player === true;
      showRememberCard();
    });
  }

  // ---- Cloud mode: the room status, read every 3 s ----
  let statusSeq = 0;
  let statusTimer = 0;
  let toldWaiting = false;

  // A game the page was asked to play once this phone is in the room.
  function playAfterJoin() {
    const text = session.get("joviad_play_after_join_v1");
    if (text === null) return;
    session.remove("joviad_play_after_join_v1");
    let intent = null;
    try { intent = JSON.parse(text); } catch { return; }
    const game = intent && intent.game;
    if (!(Number(intent.expires) > Date.now()) || typeof game !== "string" || !GAME.test(game)
        || game === "lobby" || game === "demo-game") return;
    location.assign(`/get?game=${encodeURIComponent(game)}`);
  }

  function showRoomStatus(answer) {
    const was = room.status;
    room.status = answer.status === "connected" || answer.status === "waiting" ? answer.status : "none";
    room.room_code = typeof answer.room_code === "string" ? answer.room_code : null;
    room.remembered = answer.remembered === true;
    room.main_player = answer.main_player === true;
    room.expires = typeof answer.expires === "number" ? answer.expires : null;
    if (room.status === "waiting") {
      $("room-cancel").hidden = false;
      if (!toldWaiting) {
        toldWaiting = true;
        const minutes = Math.max(1, Math.ceil(((room.expires || 0) - Date.now() / 1000) / 60));
        toast("Walk your unlinked character to your door in the lobby and stand there to connect. Pickup expires in "
              + `${minutes} minutes.`);
      }
    } else {
      $("room-cancel").hidden = true;
      if (was === "waiting") {
        toast(room.status === "connected" ? "Connected! Your saved character now follows your controller."
                                          : "Your pickup expired or was cancelled. Enter the room code to try again.");
      }
      toldWaiting = false;
    }
    const connected = room.status === "connected";
    $("qr-open").hidden = connected;
    $("room-form").hidden = connected;
    $("room-leave").hidden = !connected;
    $("room-leave").textContent = room.room_code ? `Leave room ${room.room_code}` : "Leave room";
    showRememberCard();
    if (connected) playAfterJoin();
  }

  async function readStatus() {
    const seq = ++statusSeq;
    clearTimeout(statusTimer);
    let answer = null;
    try { answer = await roomStatus(); } catch { /* a failed read keeps the last state */ }
    if (seq !== statusSeq) return;
    if (answer) showRoomStatus(answer);
    statusTimer = setTimeout(readStatus, 3000);
  }

  // ---- Cloud mode: the pairing dialog for a scanned seat link ----
  function showPairing(ticket) {
    const make = (tag, props = {}, text = "") => Object.assign(document.createElement(tag), props, text ? { textContent: text } : {});
    const dialog = make("dialog", { id: "pair-dialog", className: "pair-dialog" });
    const close = make("button", { type: "button", className: "btn icon" }, "×");
    close.setAttribute("aria-label", "Cancel joining room");
    const heading = make("h2", { id: "pair-title" }, "Join this room?");
    dialog.setAttribute("aria-labelledby", "pair-title");
    const text = make("p", { className: "status", id: "pair-status" }, "Checking your room…");
    text.setAttribute("role", "status");
    const box = make("input", { type: "checkbox", id: "pair-remember" });
    const label = make("label", { className: "check" });
    label.append(box, " Remember me on this Tavelo");
    const accept = make("button", { type: "button", className: "btn primary", id: "pair-accept", disabled: true }, "Accept");
    const head = make("div", { className: "dialog-head" });
    head.append(heading, close);
    const actions = make("div", { className: "dialog-actions" });
    actions.append(accept);
    dialog.append(head, text, label, actions);
    document.body.append(dialog);

    let accepting = false;
    const shut = () => { if (!accepting) dialog.close(); };
    dialog.addEventListener("cancel", (event) => { if (accepting) event.preventDefault(); });
    dialog.addEventListener("close", () => { session.remove("joviad_pair"); dialog.remove(); });
    close.addEventListener("click", shut);
    accept.addEventListener("click", async () => {
      if (accepting) return;
      accepting = true;
      accept.disabled = true;
      try {
        await roomRequest("/v1/pairing/claim", { ticket, remember: box.checked });
        accepting = false;
        dialog.close();
        toast("Connected to the room.");
        readStatus();
      } catch (error) {
        toast(error.message);
        text.textContent = "Could not connect. You can try again or close this screen.";
      } finally {
        accepting = false;
        accept.disabled = false;
      }
    });
    dialog.showModal();

    roomRequest(`/v1/pairing/${encodeURIComponent(ticket)}`).then((answer) => {
      if (!dialog.open) return;
      box.checked = answer.remembered === true || answer.main_available === true;
      text.textContent = `Your saved character will connect to player ${Number(answer.seat) + 1} in the room you scanned.`
        + (answer.main_available === true
          ? " You will become the main player here and return on startup. Uncheck Remember me to join just this time." : "");
      accept.disabled = false;
    }, () => {
      session.remove("joviad_pair");
      heading.textContent = "Room link expired";
      text.textContent = "Close this screen and scan the lobby QR again.";
      accept.hidden = true;
    });
  }

  // ---- Start-up ----
  // The fragment read as a query: #room=CODE keeps the code for joining and,
  // on the cloud's copy, #pair=TICKET the ticket of a scanned seat link.
  function takeFragment() {
    const params = new URLSearchParams(location.hash.slice(1));
    let taken = false;
    for (const [name, key] of cloud ? [["pair", "joviad_pair"], ["room", "joviad_room_code"]] : [["room", "joviad_room_code"]]) {
      const value = params.get(name);
      if (value === null) continue;
      session.set(key, value);
      taken = true;
    }
    if (taken) history.replaceState(null, "", location.pathname);
  }

  async function signIn() {
    const auth = await accountRequest("/auth/session");
    csrf = auth && typeof auth.csrf === "string" ? auth.csrf : null;
    const account = await accountRequest("/v1/me");
    prefix = `cloud:${account.id}:`;
    storage.pending = local.get("pending");
    storage.initial = await accountRequest("/v1/me/studio");
    if (window.joviadAccountSettings) window.joviadAccountSettings(account, accountRequest);
  }

  async function start() {
    takeFragment();
    if (cloud) await signIn();
    window.joviadStorage = storage;
    const ticket = cloud ? session.get("joviad_pair") : null;
    if (ticket) showPairing(ticket);
    wireRoomForm();
    wireRemember();
    const code = session.get("joviad_room_code");
    if (code) {
      session.remove("joviad_room_code");
      $("room-code").value = code;
      showSlots(code);
    }
    if (!cloud && !storageWorks()) $("room-status").textContent = STORAGE_OFF;
    if (cloud) {
      // A join reads the status when it ends, which starts the poll.
      if (code && CODE.test(code.trim().toUpperCase())) join(); else readStatus();
    } else if (code) {
      // A fresh phone first makes and saves its profile.
      document.addEventListener("joviad-profile-ready", () => join(), { once: true });
    }
    const script = document.createElement("script");
    script.src = "/web/studio.js";
    document.body.appendChild(script);
  }

  start().catch((error) => {
    const alert = document.createElement("p");
    alert.setAttribute("role", "alert");
    alert.textContent = error.message;
    $("studio-main").prepend(alert);
  });
})();
