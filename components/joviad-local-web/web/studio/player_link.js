// Who this phone is and which player of the night it asks for or is bound
// to: the profile's id, the claim of the TV link the page was opened from,
// and the binding a join or a pickup gave it.
import { local, trySet } from "./page.js";

export const profileId = local.get("joviad_profile_id") || (() => {
  const id = `prof_${Math.random().toString(36).slice(2, 11).padEnd(9, "0")}`;
  trySet("joviad_profile_id", id);
  return id;
})();
const query = new URLSearchParams(location.search);
// The room code of the TV link this page was opened from: a join that
// takes over a player needs it.
export const roomProof = query.get("r") || (() => { try { return sessionStorage.getItem("joviad_claim_code"); } catch { return null; } })();

const claim = query.get("claim") || null;
const seat = query.has("seat") && /^\d+$/.test(query.get("seat")) ? Number(query.get("seat")) : null;
export const link = {
  claim,
  seat,
  revision: Number(query.get("link_revision")) || 0,
  bound: local.get("joviad_bound_player"),
  // A claim from the page address wins over what the session poll reports
  // until a join has answered it: the phone asked for that character.
  fromAddress: claim !== null || seat !== null,
  // Whether the last session poll saw the profile bound.
  linkedSeen: false,
  // The last "already connected" notice shown, so it shows once.
  blocked: null,
};

export function dropQueryClaims() {
  const url = new URL(location.href);
  for (const key of ["claim", "seat", "link_revision"]) url.searchParams.delete(key);
  history.replaceState(history.state, "", url.pathname + url.search + url.hash);
}
export function forgetClaim() {
  link.claim = null; link.seat = null; link.revision = 0; link.bound = null; link.fromAddress = false; link.linkedSeen = false;
  local.remove("joviad_bound_player");
  dropQueryClaims();
  link.blocked = null;
}
export function setBound(player) { link.claim = player; link.bound = player; trySet("joviad_bound_player", player); }
