// The phone's player: identity and profile sync, the face editor, the faces
// gallery with its backups, and the night's playlist with the game dialog.
// Loaded by storage.js once window.joviadStorage is set up; the build joins
// this module and the ones it imports into /web/studio.js.
import { $, cloud, local, pick, store } from "./page.js";
import { COLOUR, decode } from "./face_art.js";
import { onFaceChange, openFaces, takeAccountCopy, takeSkin, wireBackups, wireEditor } from "./face_editor.js";
import { forgetClaim, profileId } from "./player_link.js";
import { pollSession, resend, scheduleSave, startSaving, status, wentOffline } from "./profile_sync.js";
import { chooseView, loadPlaylist, roomChanged, wireDialog } from "./playlist_view.js";

const NAMES = ["Falcon", "Panda", "Mango", "Rocket", "Disco", "Waffle", "Ninja", "Pickle", "Comet", "Biscuit", "Tiger", "Noodle"];
// A random name that no player of the party goes by (any when all are taken).
async function freeName() {
  let taken = [];
  if (!cloud) {
    try {
      const links = await fetch("/api/player-links", { cache: "no-store", signal: AbortSignal.timeout(3000) });
      if (links.ok) taken = ((await links.json()).names || []).map((name) => String(name).toLowerCase());
    } catch { /* any name then */ }
  }
  const free = NAMES.filter((name) => !taken.includes(name.toLowerCase()));
  return pick(free.length ? free : NAMES);
}

async function start() {
  onFaceChange(scheduleSave);
  wireEditor();
  wireBackups();
  wireDialog();
  const nameField = $("player-name");
  if (cloud) takeAccountCopy();
  let saved = null;
  try { saved = JSON.parse(local.get("joviad_saved_profile") || "null"); } catch { saved = null; }
  nameField.value = local.get("joviad_player_name") || (saved && saved.username) || await freeName();
  let savedFace = saved && saved.avatar ? decode(saved.avatar) : null;
  try {
    const profile = await store.loadProfile(profileId);
    if (profile) {
      nameField.value = local.get("joviad_player_name") || (saved && saved.username) || profile.username || nameField.value;
      if (typeof profile.skin_color === "string" && COLOUR.test(profile.skin_color)) takeSkin(profile.skin_color);
      if (profile.avatar) savedFace = decode(profile.avatar) || savedFace;
    }
  } catch { /* the phone's own copy stands */ }
  // Locally, choosing the face saves it; the cloud's copy saves nothing before start-up has finished.
  if (!cloud) startSaving();
  openFaces(savedFace);
  if (window.updatePlayerNavigation) window.updatePlayerNavigation(nameField.value);
  if (cloud) {
    startSaving();
    if (store.pending) status("Local changes need attention. Export before refreshing if another device edited your profile.", "#fbbf24");
    else status("Saved to your Tavelo account");
  }
  nameField.addEventListener("input", scheduleSave);
  $("name-edit").addEventListener("click", () => { nameField.focus(); nameField.select(); });
  $("name-random").addEventListener("click", async () => { nameField.value = await freeName(); scheduleSave(); });

  document.addEventListener("joviad-room-left", forgetClaim);
  document.addEventListener("joviad-room-change", (event) => roomChanged(event.detail && event.detail.connected));
  document.addEventListener("joviad-page-change", (event) => { if (event.detail && event.detail.page === "studio") chooseView(); });
  window.addEventListener("hashchange", chooseView);
  chooseView();
  if (!cloud) {
    pollSession();
    setInterval(pollSession, 4000);
    window.addEventListener("online", resend);
    window.addEventListener("offline", wentOffline);
  }
  setInterval(() => { if (!document.hidden && !$("tab-playlist").hidden) loadPlaylist(); }, 4000);
}
start();
