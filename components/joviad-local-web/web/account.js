// Account settings for the hosted copy of the app: the storage layer calls
// window.joviadAccountSettings once with the account and its request function.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const toast = (text) => (window.showToast ? window.showToast(text) : undefined);
  window.joviadAccountSettings = (account, request) => {
    const panel = $("account-settings");
    if (!panel) return;
    panel.hidden = false;
    let preferences = { ...(account.preferences || {}) };
    const box = $("personalization");
    box.checked = preferences.personalization === true;
    box.addEventListener("change", async () => {
      const wanted = box.checked;
      box.disabled = true;
      try {
        preferences = await request("/v1/me/preferences", "PUT", { ...preferences, personalization: wanted });
        toast(wanted ? "Personal recommendations are on."
                     : "Personal recommendations are off and your play history is forgotten.");
      } catch (error) {
        box.checked = !wanted;
        toast(error.message);
      } finally {
        box.disabled = false;
      }
    });
    const action = (id, run) => $(id).addEventListener("click", async () => {
      const button = $(id);
      button.disabled = true;
      try { await run(); } catch (error) { toast(error.message); } finally { button.disabled = false; }
    });
    action("unlink", async () => {
      await request("/v1/pairing/unlink", "POST", {});
      toast("Lobbies disconnected. Your artwork stays in your account.");
    });
    action("logout", async () => { await request("/v1/session", "DELETE"); location.assign("/auth/login"); });
    action("delete", async () => {
      if (!confirm("Delete your cloud profile, artwork, preferences and sessions?")) return;
      await request("/v1/me", "DELETE");
      location.assign("/");
    });
  };
})();
