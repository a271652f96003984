// The night's view on the phone: which view shows (the face editor, or the
// playlist while in a room), the playlist with its reordering, and the game
// dialog that starts or queues a game and changes its settings.
import { $, cloud, el, store, toast } from "./page.js";
import { PUBLIC_SITE } from "../public_site.js";
import { forgetClaim, link } from "./player_link.js";
import { requestQueue } from "./request_queue.js";

// ---- Views ----
export function chooseView() {
  const wantsPlaylist = location.hash === "#session" && window.joviadRoomConnected === true;
  $("tab-playlist").hidden = !wantsPlaylist;
  $("tab-character").hidden = wantsPlaylist;
  if (wantsPlaylist) loadPlaylist();
}
export function roomChanged(connected) {
  if (!connected) {
    if (!cloud && !link.claim && link.seat === null) forgetClaim();
    shown = null;
    $("playlist-list").replaceChildren();
    $("playlist-past-list").replaceChildren();
    $("playlist-past").hidden = true;
    $("playlist-status").textContent = "";
    if (location.hash === "#session") history.replaceState(history.state, "", location.pathname + location.search);
  }
  chooseView();
}

// ---- Playlist ----
let shown = null;
// The playlist's edits, one at a time: a tap made while one is on its way
// goes after it, on the list as that edit left it.
const playlistEdits = requestQueue();
const editing = () => playlistEdits.busy;
// One read of the playlist at a time. A read in flight never holds up a tap
// or a drag: the edit goes ahead and the read's answer, older than the edit,
// is dropped.
const playlistReads = requestQueue();
let edits = 0;
let dragging = null;
let focusRow = null;
let openGame = null;
const upcomingStart = (view) => (view.playlist.current === null || view.playlist.current === undefined ? 0 : view.playlist.current + 1);
const entries = (view) => view.playlist.entries || [];
function entryStatus(view, i) {
  const { current, queued = 0 } = view.playlist;
  const U = upcomingStart(view);
  if (i === current) return "playing";
  if (view.next === entries(view)[i].game) return "next";
  if (i < U) return "played";
  if (i < U + queued) return "queued";
  return "autoplay";
}
const isPast = (view, i) => {
  const current = view.playlist.current;
  return current === null || current === undefined ? i < 0 : i < current;
};

const readable = () => window.joviadRoomConnected === true && !editing() && !dragging;
export function loadPlaylist() {
  if (readable()) playlistReads.once(readPlaylist);
}
async function readPlaylist() {
  if (!readable()) return;
  const began = edits;
  const fresh = () => began === edits && !editing() && !dragging;
  try {
    const view = await store.playlist();
    if (!fresh()) return;
    if (JSON.stringify(view) !== JSON.stringify(shown)) {
      shown = view;
      renderPlaylist();
      followOpenGame();
    }
    followStart(view);
    $("playlist-status").textContent = entries(view).length ? "" : "No games queued yet.";
  } catch (error) {
    if (fresh()) $("playlist-status").textContent = error.message;
  }
}

function renderPlaylist() {
  const view = shown;
  const list = $("playlist-list");
  const past = $("playlist-past-list");
  if (!view) return;
  const U = upcomingStart(view);
  const rows = [];
  const pastRows = [];
  entries(view).forEach((entry, i) => {
    const title = entry.title || entry.game;
    const old = isPast(view, i);
    const playing = i === view.playlist.current;
    const words = [];
    if (playing) words.push("Playing");
    if (view.next === entry.game) words.push("Up next");
    if (!old && !playing) words.push(i < U + (view.playlist.queued || 0) ? "Queued" : "Autoplay");
    const row = el("li", { class: "playlist-row", "data-index": String(i) });
    if (!old) {
      const handle = el("button", { type: "button", class: "handle", text: "⠿", "aria-label": `Drag ${title} to reorder`,
                                    disabled: editing() || playing });
      handle.addEventListener("keydown", (event) => {
        const to = event.key === "ArrowUp" ? i - 1 : event.key === "ArrowDown" ? i + 1 : null;
        if (to === null) return;
        event.preventDefault();
        if (to >= U && to < entries(view).length) edit({ from: i, to });
      });
      handle.addEventListener("pointerdown", (event) => dragStart(event, i, handle));
      row.append(handle);
    }
    row.append(el("button", { type: "button", class: "game-title", "aria-label": `Open ${title}`, onclick: () => openDialog(i) },
                  el("span", { text: title }), el("span", { class: "badge", text: words.join(" · ") })));
    if (old) {
      row.append(el("button", { type: "button", class: "btn small", text: "+ Queue", "aria-label": `Queue ${title}`, onclick: async () => {
        try { await store.queue(entry.game); toast(`${title} is in the queue`); } catch (error) { toast(error.message); }
        loadPlaylist();
      } }));
      pastRows.push(row);
    } else {
      // A removal tapped while an edit is on its way waits for it, as the
      // dialog's Remove does (the drag handles stay off meanwhile: a drag
      // needs the list the host answers with).
      row.append(el("button", { type: "button", class: "remove", text: "×", "aria-label": `Remove ${title} from playlist`,
                                onclick: () => edit({ from: i, remove: true }) }));
      rows.push(row);
    }
  });
  list.replaceChildren(...rows);
  past.replaceChildren(...pastRows);
  $("playlist-past").hidden = pastRows.length === 0;
  if (focusRow !== null) {
    const row = document.querySelector(`.playlist-row[data-index="${focusRow}"]`);
    const button = row && [...row.querySelectorAll("button")].find((b) => !b.disabled);
    if (button) button.focus();
    focusRow = null;
  }
}

function dragStart(event, from, handle) {
  if (event.button !== 0 || editing() || dragging || handle.disabled) return;
  event.preventDefault();
  handle.setPointerCapture(event.pointerId);
  const U = upcomingStart(shown);
  dragging = { from, to: from, y: event.clientY };
  const rows = () => [...$("playlist-list").querySelectorAll(".playlist-row")];
  const target = (y) => {
    const list = rows();
    const hit = list.find((row) => row.getBoundingClientRect().bottom > y) || list[list.length - 1];
    return Math.max(U, Number(hit.dataset.index));
  };
  const mark = () => rows().forEach((row) => row.classList.toggle("drop-target", Number(row.dataset.index) === dragging.to));
  const scroller = setInterval(() => {
    if (!dragging) return;
    if (dragging.y < 80) window.scrollBy(0, -12);
    else if (dragging.y > window.innerHeight - 80) window.scrollBy(0, 12);
  }, 30);
  const move = (e) => { dragging.y = e.clientY; dragging.to = target(e.clientY); mark(); };
  const finish = (commit) => (e) => {
    clearInterval(scroller);
    handle.removeEventListener("pointermove", move);
    handle.removeEventListener("pointerup", up);
    handle.removeEventListener("pointercancel", cancel);
    handle.removeEventListener("lostpointercapture", cancel);
    if (commit && e) dragging.to = target(e.clientY);
    const { from: f, to } = dragging;
    dragging = null;
    rows().forEach((row) => row.classList.remove("drop-target"));
    if (commit && to !== f) edit({ from: f, to });
  };
  const up = finish(true);
  const cancel = finish(false);
  handle.addEventListener("pointermove", move);
  handle.addEventListener("pointerup", up);
  handle.addEventListener("pointercancel", cancel);
  handle.addEventListener("lostpointercapture", cancel);
  mark();
}

// Moves (from, to) or removes (from, remove) an entry of the list shown.
function edit(change) {
  if (dragging || !shown) return;
  const tapped = entries(shown)[change.from];
  const game = tapped && tapped.game;
  playlistEdits.add(() => saveEdit(change, game)).then(() => {
    // An edit still waiting shows the list once it has ended.
    if (editing()) return;
    renderPlaylist();
    loadPlaylist();
  });
}
async function saveEdit(change, game) {
  if (!shown) return;
  // The entry tapped, where the edits before this one have left it.
  const at = entries(shown)[change.from];
  const from = game === undefined || (at && at.game === game)
    ? change.from : entries(shown).findIndex((e, i) => i >= upcomingStart(shown) && e.game === game);
  if (from < 0) return;
  change = { ...change, from };
  edits += 1;
  const saved = JSON.parse(JSON.stringify(shown));
  const expected = saved.playlist;
  const list = entries(shown).slice();
  const playingEntry = shown.playlist.current === null || shown.playlist.current === undefined ? null : list[shown.playlist.current];
  const [moved] = list.splice(change.from, 1);
  if (!change.remove) list.splice(change.to, 0, moved);
  const current = playingEntry ? list.indexOf(playingEntry) : -1;
  shown.playlist.entries = list;
  shown.playlist.current = current < 0 ? null : current;
  const after = current < 0 ? list[0] : list[current + 1];
  shown.next = after ? after.game : null;
  $("playlist-saving").hidden = false;
  renderPlaylist();
  const body = change.remove ? { expected, from: change.from, remove: true } : { expected, from: change.from, to: change.to };
  try {
    shown = await store.playlist(body);
  } catch (error) {
    shown = saved;
    toast(error.message);
  }
  $("playlist-saving").hidden = true;
  focusRow = change.remove ? null : change.to;
}

// ---- Game dialog ----
const STATUS_TEXT = { playing: "Playing now", next: "Up next", queued: "In the queue", autoplay: "Autoplay pick", played: "Played earlier tonight" };
let settings = null;
// The settings' changes, one at a time.
const settingChanges = requestQueue();
let settingsTimer = 0;
function openDialog(index) {
  const entry = entries(shown)[index];
  openGame = { index, game: entry.game, title: entry.title || entry.game, status: entryStatus(shown, index), busy: false, confirm: false };
  settings = null;
  $("playlist-game-settings").replaceChildren();
  $("playlist-game-settings-hint").textContent = "Loading…";
  renderDialog();
  const dialog = $("playlist-game");
  if (!dialog.open) dialog.showModal();
  readSettings();
  clearInterval(settingsTimer);
  settingsTimer = setInterval(() => { if (!document.hidden) readSettings(); }, 4000);
}
function closeDialog() {
  clearInterval(settingsTimer);
  openGame = null;
  const dialog = $("playlist-game");
  if (dialog.open) dialog.close();
}
function followOpenGame() {
  if (!openGame) return;
  const list = entries(shown);
  let index = list[openGame.index] && list[openGame.index].game === openGame.game ? openGame.index
                                                                                 : list.findIndex((e) => e.game === openGame.game);
  if (index < 0) { closeDialog(); return; }
  openGame.index = index;
  openGame.status = entryStatus(shown, index);
  renderDialog();
}
// The game this phone asked to start, followed until it plays or another
// game is chosen over it (another phone's choice may come first or right
// after), and the phone told which.
let starting = null;
function followStart(view) {
  if (!starting || !view || !view.playlist) return;
  const { game, title, before } = starting;
  const list = entries(view);
  const playing = list.find((e) => e.game === view.playing);
  const nextUp = list.find((e) => e.game === view.next);
  const name = (entry) => entry.title || entry.game;
  if (view.playing === game) {
    if (!starting.playing) toast(`${title} is playing now`);
    starting.playing = true;
    // The reads of the next few seconds may show another phone's choice
    // ending it.
    if (Date.now() > starting.until) starting = null;
    return;
  }
  if (starting.playing) {
    toast(`${title} was stopped${playing ? `: ${name(playing)} plays now` : ""}`);
  } else if (view.next === game) {
    return;  // loading: the host starts it once it has loaded, as asked
  } else {
    const queued = list.some((e, i) => e.game === game && i >= upcomingStart(view));
    const first = view.playing !== before ? playing && `${name(playing)} plays now` : nextUp && `${name(nextUp)} starts first`;
    toast(!queued ? `${title} was not started. Try again.` : first ? `${title} is in the queue: ${first}` : `${title} is in the queue`);
  }
  starting = null;
}
function playingTitle() {
  const current = shown.playlist.current;
  if (current === null || current === undefined) return null;
  const entry = entries(shown)[current];
  return entry ? entry.title || entry.game : null;
}
function renderDialog() {
  const g = openGame;
  $("playlist-game-title").textContent = g.title;
  $("playlist-game-status").textContent = STATUS_TEXT[g.status];
  const play = $("playlist-game-play");
  play.disabled = g.busy || g.status === "playing";
  play.textContent = g.status === "playing" ? "Playing" : g.confirm ? "▶ Yes, play now" : "▶ Play now";
  const confirm = $("playlist-game-confirm");
  confirm.hidden = !g.confirm;
  if (g.confirm) confirm.textContent = `This ends ${playingTitle()} for everyone as soon as ${g.title} has loaded.`;
  $("playlist-game-queue").hidden = g.status === "playing" || g.status === "queued";
  $("playlist-game-queue").disabled = g.busy;
  $("playlist-game-remove").hidden = g.status === "playing" || g.status === "played";
  const store_link = $("playlist-game-store");
  store_link.href = `${cloud ? "" : PUBLIC_SITE}/catalog#game=${encodeURIComponent(g.game)}`;
  store_link.setAttribute("aria-label", `View ${g.title} in the store`);
  renderSettings();
}
async function play() {
  const g = openGame;
  if (!g || g.busy) return;
  if (playingTitle() !== null && !g.confirm) { g.confirm = true; renderDialog(); return; }
  await dialogRequest(g, async () => {
    const before = shown ? shown.playing : null;
    const answer = await store.playNext(g.game, true);
    starting = { game: g.game, title: g.title, before, playing: false, until: Date.now() + 10000 };
    const view = answer && answer.playlist ? answer : null;
    if (!view || view.next === g.game || view.playing === g.game) toast(`${g.title} starts as soon as it has loaded`);
    followStart(view);
  });
}
async function queueOpen() {
  const g = openGame;
  if (!g || g.busy) return;
  await dialogRequest(g, async () => {
    await store.queue(g.game);
    toast(`${g.title} is in the queue`);
  });
}
// Starting or queueing the game shown: its buttons wait meanwhile; once it
// went through the dialog closes and the playlist is read again.
async function dialogRequest(g, send) {
  g.busy = true;
  renderDialog();
  try {
    await send();
    closeDialog();
    loadPlaylist();
  } catch (error) {
    toast(error.message);
    g.busy = false;
    if (openGame === g) renderDialog();
  }
}
async function readSettings() {
  const g = openGame;
  if (!g || settingChanges.busy) return;
  try {
    const answer = await store.settings(g.game);
    if (openGame !== g || settingChanges.busy) return;
    if (answer && answer.game && answer.game !== g.game) return;
    if (JSON.stringify(answer) === JSON.stringify(settings)) { if (!answer) renderSettings(); return; }
    settings = answer || null;
    renderSettings();
  } catch {
    if (openGame === g) renderSettings();
  }
}
function changeSettings(values, action = "set") {
  const g = openGame;
  if (!settings) return;
  settingChanges.add(async () => {
    if (!settings) return;
    renderSettings();
    try {
      const answer = await store.applySettings(settings, values, action);
      if (openGame === g) settings = answer || settings;
    } catch (error) {
      toast(error.message);
    }
  }).then(() => {
    // A change still waiting reads the settings once it has ended.
    if (openGame === g && !settingChanges.busy) { renderSettings(); readSettings(); }
  });
}
function renderSettings() {
  const g = openGame;
  if (!g) return;
  const host = $("playlist-game-settings");
  const hint = $("playlist-game-settings-hint");
  const entriesOf = settings && settings.settings ? Object.entries(settings.settings) : [];
  if (!entriesOf.length) {
    host.replaceChildren();
    hint.textContent = g.status === "playing" ? "This game has no settings to change."
      : g.status === "next" ? `No settings to change yet. They show up here once ${g.title} has loaded, if it has any.`
      : cloud ? `Settings can be changed while ${g.title} is on screen.`
      : `Settings can be changed once ${g.title} is up next and has loaded.`;
    return;
  }
  const rows = entriesOf.map(([key, s]) => {
    const row = el("div", { class: "setting" }, el("span", { class: "setting-label", text: s.label }));
    if (s.description) row.append(el("span", { class: "hint", text: s.description }));
    if (s.kind === "toggle") {
      row.append(el("input", { type: "checkbox", "aria-label": s.label, checked: s.value === true, disabled: settingChanges.busy,
                               onchange: (e) => changeSettings({ [key]: e.target.checked }) }));
    } else if (s.kind === "number") {
      row.append(el("div", { class: "stepper" },
        el("button", { type: "button", class: "btn small", text: "−", "aria-label": `Less ${s.label}`, disabled: settingChanges.busy || s.value <= s.min,
                       onclick: () => changeSettings({ [key]: s.value - 1 }) }),
        el("span", { text: String(s.value) }),
        el("button", { type: "button", class: "btn small", text: "+", "aria-label": `More ${s.label}`, disabled: settingChanges.busy || s.value >= s.max,
                       onclick: () => changeSettings({ [key]: s.value + 1 }) })));
    } else {
      row.append(el("div", { class: "choices" }, ...(s.options || []).map((option) => el("button", {
        type: "button", class: "btn small", text: String(option), "aria-pressed": String(option === s.value), disabled: settingChanges.busy,
        onclick: () => { if (option !== s.value) changeSettings({ [key]: option }); },
      }))));
    }
    return row;
  });
  if (settings.can_undo && !settingChanges.busy) {
    rows.push(el("button", { type: "button", class: "btn small", text: "↶ Undo", onclick: () => changeSettings({}, "undo") }));
  }
  host.replaceChildren(...rows);
  hint.textContent = settingChanges.busy ? "Saving…" : "Everyone in the room shares these.";
}
export function wireDialog() {
  const dialog = $("playlist-game");
  $("playlist-game-close").addEventListener("click", closeDialog);
  dialog.addEventListener("cancel", (event) => { event.preventDefault(); closeDialog(); });
  dialog.addEventListener("click", (event) => { if (event.target === dialog) closeDialog(); });
  $("playlist-game-play").addEventListener("click", play);
  $("playlist-game-queue").addEventListener("click", queueOpen);
  $("playlist-game-store").addEventListener("click", () => closeDialog());
  $("playlist-game-remove").addEventListener("click", () => {
    const index = openGame && openGame.index;
    closeDialog();
    if (index !== null && index !== undefined) edit({ from: index, remove: true });
  });
}
