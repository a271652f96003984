// Saving the player's profile and getting it to the party: a save waits for
// 400 ms of quiet, goes to the host, then joins or updates the player the
// phone asks for or is bound to. A save the host did not take is kept and
// sent again when the network returns or the session poll gets an answer.
import { $, cloud, local, store, toast, trySet } from "./page.js";
import { encode } from "./face_art.js";
import { backupText, faceGrid, skinColour } from "./face_editor.js";
import { dropQueryClaims, forgetClaim, link, profileId, roomProof, setBound } from "./player_link.js";
import { requestQueue } from "./request_queue.js";

// The profile (as JSON text) last posted to the server, and the one the
// party is known to show: applied by a join, or what a pickup of the
// waiting profile takes from the server.
let posted = local.get("joviad_saved_profile");
let partyCopy = null;
// One save at a time; a save asked for while one is on its way goes once
// that one has ended, with what is current then.
const saves = requestQueue();
// One read of the session at a time.
const polls = requestQueue();
let saveTimer = 0;
let started = false;
// A save the host did not take (no network, no answer): sent again when
// the network returns and when the session poll gets an answer.
let unsent = false;
const WAITING = "⚠️ Saved locally — is the daemon running? It is sent as soon as Tavelo answers.";
const OFFLINE = "⚠️ Saved on this phone — the phone is offline. It is sent once the phone is back on the network.";
// Why a save did not reach the TV: the phone's own network, or the TV.
const notSent = () => (navigator.onLine === false ? OFFLINE : WAITING);
// Set when the player this phone was bound to is no longer in the night
// (the TV's room restarted, or the player left it): what the status says
// until the phone joins again. Saves meanwhile stay on the phone and ask
// for no player.
let outOfRoom = null;
export function resend() {
  if (unsent && !saves.busy && !saveTimer) push();
}
export function wentOffline() {
  if (unsent) status(OFFLINE, "#fbbf24");
}
// Saves go out from here on: locally once the face is chosen at start-up,
// on the cloud's copy once start-up has finished.
export function startSaving() { started = true; }

export function status(text, colour = "#34d399") { const line = $("status-msg"); line.textContent = text; line.style.color = colour; }

export function scheduleSave() {
  if (!started) return;
  const name = $("player-name").value;
  if (window.updatePlayerNavigation) window.updatePlayerNavigation(name);
  if (name.trim()) trySet("joviad_player_name", name);
  status("Saving…", "#94a3b8");
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => { saveTimer = 0; push(); }, 400);
}

const push = () => saves.once(sendProfile);
async function sendProfile() {
  const profile = { id: profileId, username: $("player-name").value, skin_color: skinColour(), avatar: encode(faceGrid()) };
  const text = JSON.stringify(profile);
  trySet("joviad_saved_profile", text);
  try {
    await store.save(profile, backupText());
    posted = text;
  } catch (error) {
    unsent = !cloud;
    status(cloud ? `⚠️ ${error.message}` : notSent(), "#fbbf24");
    return;
  }
  unsent = false;
  document.dispatchEvent(new CustomEvent("joviad-profile-ready"));
  if (cloud) { status("Saved to your Tavelo account"); return; }
  const target = link.claim || link.bound;
  if (!target && link.seat === null) {
    if (outOfRoom) status(`Saved on your phone. ${outOfRoom}`, "#fbbf24");
    else status("Saved on your phone");
    return;
  }
  try {
    const ask = () => fetch(`/api/profiles/${encodeURIComponent(profileId)}/join`, {
      method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ claim: target || null, seat: link.seat, link_revision: link.revision, code: roomProof }),
    });
    let response = await ask();
    if (await store.profileGone(response)) { await store.save(profile, backupText()); response = await ask(); }
    if ([403, 409, 429].includes(response.status)) {
      const refusal = await response.text().catch(() => "");
      if (refusal) { status(`⚠️ ${refusal}`, "#fbbf24"); return; }
    }
    if (!response.ok) throw new Error("join failed");
    const answer = await response.json();
    link.fromAddress = false;
    if (answer.status === "unlinked") {
      forgetClaim();
      if (window.updateRoomNavigation) window.updateRoomNavigation(false);
      toast("Controller unlinked. Your saved character is kept on this phone.");
      status("Saved on your phone", "#94a3b8");
    } else if (answer.status === "no_such_seat") {
      status(`⚠️ ${answer.message}`, "#fbbf24");
    } else if (answer.status === "already_signed_in") {
      const links = await fetch("/api/player-links", { cache: "no-store" });
      if (!links.ok) throw new Error("Could not check your current controller. Try again.");
      const linkAnswer = await links.json();
      setBound(answer.player_id);
      link.seat = null;
      link.revision = (linkAnswer.revisions && linkAnswer.revisions[answer.player_id]) || 0;
      dropQueryClaims();
      const text = ["Already connected", "Your edits will update your existing character."].join(". ");
      if (link.blocked !== text) { link.blocked = text; toast(text); }
      push();
    } else {
      link.blocked = null;
      outOfRoom = null;
      partyCopy = text;
      if (answer.player_id) setBound(answer.player_id);
      status(target ? "✓ Synced to your character" : "✓ Joined the party");
    }
  } catch {
    unsent = true;
    status(notSent(), "#fbbf24");
  }
}

// The player this phone was bound to is gone from the night: the binding
// is dropped (a join for it would be refused on every save), the phone is
// told why and what to do, and its profile is saved again (a restarted TV
// no longer holds it) without asking for a player.
async function roomLost() {
  forgetClaim();
  partyCopy = null;
  unsent = false;
  let restarted = true;
  try {
    const known = await fetch(`/api/profiles/${encodeURIComponent(profileId)}`, { cache: "no-store", signal: AbortSignal.timeout(10000) });
    restarted = known.status === 404;
  } catch { /* said as a restart */ }
  outOfRoom = restarted ? "The room on the TV restarted: join again with the room code shown on the TV."
                        : "Your character is no longer in the room: join again with the room code shown on the TV.";
  toast(outOfRoom);
  push();
}

// The profile's link to the night, read every 4 s while the page is shown.
export function pollSession() {
  if (!document.hidden) polls.once(readSession);
}
async function readSession() {
  // What the server held when it was asked: a pickup of a waiting profile
  // applies that.
  const asked = posted;
  // The binding the answer is about: a join that answers meanwhile makes it stale.
  const boundBefore = link.fromAddress ? null : link.bound;
  try {
    const response = await fetch(`/api/profiles/${encodeURIComponent(profileId)}/session`,
                                 { cache: "no-store", signal: AbortSignal.timeout(10000) });
    if (!response.ok) return;
    const answer = await response.json();
    document.dispatchEvent(new CustomEvent("joviad-local-session", { detail: answer }));
    resend();
    if (answer.linked && answer.player_id) {
      if (link.fromAddress) {
        link.bound = answer.player_id;
        trySet("joviad_bound_player", link.bound);
      } else {
        setBound(answer.player_id);
        link.seat = null;
        link.revision = answer.link_revision || 0;
        // Bound by a pickup: an edit saved before this poll saw the binding
        // went only to the phone's profile, so it is pushed to the party now.
        if (!link.linkedSeen) {
          if (saves.busy || (!saveTimer && posted !== partyCopy)) push();
        }
      }
      link.linkedSeen = true;
      outOfRoom = null;
    } else {
      link.linkedSeen = false;
      if (answer.waiting) partyCopy = asked;
      else if (boundBefore && link.bound === boundBefore && !link.fromAddress && !saves.busy) await roomLost();
    }
    $("room-cancel").hidden = !answer.waiting;
    // The site bar's Join button serves this page too: this one stays hidden.
    $("qr-open").hidden = true;
    if (window.updateRoomNavigation) window.updateRoomNavigation(answer.linked === true);
  } catch { /* a failed poll changes nothing */ }
}
