// The documentation pages' script: the small-screen menu, the code blocks'
// Copy buttons and scrolling to the fragment's heading. It runs once per
// document, also when the site shell brings in another page in place.
(() => {
  "use strict";
  if (window.joviadDocsReady) return;
  window.joviadDocsReady = true;
  document.documentElement.classList.add("docs-enhanced");
  let statusTimer = 0;
  const visiblePage = () => [...document.querySelectorAll(".docs-page")].find((page) => page.offsetParent !== null)
                            || document.querySelector(".docs-page");
  function status(text) {
    const line = visiblePage() && visiblePage().querySelector(".docs-copy-status");
    if (!line) return;
    line.textContent = text;
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => { line.textContent = ""; }, 3500);
  }
  document.addEventListener("click", async (event) => {
    const toggle = event.target.closest(".docs-menu-toggle");
    if (toggle) {
      const open = toggle.getAttribute("aria-expanded") !== "true";
      toggle.setAttribute("aria-expanded", String(open));
      const sidebar = toggle.closest(".docs-page").querySelector(".docs-sidebar");
      if (sidebar) sidebar.dataset.open = String(open);
      return;
    }
    const copy = event.target.closest(".docs-copy");
    if (!copy) return;
    const code = copy.closest(".docs-code").querySelector("code");
    try {
      await navigator.clipboard.writeText(code.textContent);
      status("Code copied");
    } catch {
      const range = document.createRange();
      range.selectNodeContents(code);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      status("Code selected. Copy it with your browser.");
    }
  });
  function scrollToFragment() {
    if (!location.hash) return;
    let id;
    try { id = decodeURIComponent(location.hash.slice(1)); } catch { return; }
    const page = visiblePage();
    const target = page && [...page.querySelectorAll("[id]")].find((node) => node.id === id);
    if (target) target.scrollIntoView({ block: "start" });
  }
  requestAnimationFrame(scrollToFragment);
  window.addEventListener("hashchange", scrollToFragment);
  document.addEventListener("joviad-page-change", scrollToFragment);
})();
