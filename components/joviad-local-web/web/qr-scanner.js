// The camera QR dialog: reads the lobby's QR code with the camera or from a
// photo (the browser's barcode detector where there is one, jsQR otherwise)
// and opens the address when it is one of this Tavelo's join addresses. The
// decoder (256 KB) is loaded when the dialog first needs it, not with the page.
import { PUBLIC_SITE as CLOUD_ORIGIN } from "./public_site.js";

(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const dialog = $("qr-scanner");
  if (!dialog) return;
  const CROPS = [[0, 0], [0.4, 0], [0, 0.4], [0.4, 0.4], [0.2, 0.2]];
  const status = (text) => { $("qr-status").textContent = text; };

  // The room-code form lives in the dialog, right under its heading.
  const form = $("room-form");
  if (form) dialog.querySelector(".dialog-head").after(form);
  $("qr-title").textContent = "Join a room";

  let detector = null;
  if ("BarcodeDetector" in window) {
    try { detector = new window.BarcodeDetector({ formats: ["qr_code"] }); } catch { detector = null; }
  }
  let stream = null;
  let timer = 0;
  let crop = 0;
  const canvas = document.createElement("canvas");
  const context = canvas.getContext("2d", { willReadFrequently: true });

  // An address this app accepts: one of the join forms on this origin or the cloud's.
  function accepted(text) {
    let url;
    try { url = new URL(text); } catch { return null; }
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    if (url.username || url.password) return null;
    if (url.origin !== location.origin && url.origin !== CLOUD_ORIGIN) return null;
    const path = url.pathname;
    if (path === "/" && /^[A-Z2-9]{6}$/.test(url.searchParams.get("r") || "")) return url;
    if (/^\/(session(\/[^/]+)?|studio|mobile)\/?$/.test(path)) return url;
    return null;
  }

  function open(url) {
    stop();
    status("Opening room…");
    dialog.close();
    const here = new URL(location.href);
    here.hash = "";
    const there = new URL(url.href);
    there.hash = "";
    location.assign(url.href);
    if (here.href === there.href) location.reload();
  }

  function drawScaled(source, sx, sy, sw, sh) {
    const scale = Math.min(1, 1600 / Math.max(sw, sh));
    canvas.width = Math.max(1, Math.round(sw * scale));
    canvas.height = Math.max(1, Math.round(sh * scale));
    context.drawImage(source, sx, sy, sw, sh, 0, 0, canvas.width, canvas.height);
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    const found = window.jsQR ? window.jsQR(image.data, image.width, image.height) : null;
    return found ? found.data : null;
  }

  // Decodes one frame: the detector, then the whole frame, then crops
  // (one per video frame in turn, or all five for a photo).
  async function decode(source, width, height, allCrops) {
    if (detector) {
      try {
        const codes = await detector.detect(source);
        if (codes.length) return codes.map((c) => c.rawValue);
      } catch { detector = null; }
    }
    const texts = [];
    const whole = drawScaled(source, 0, 0, width, height);
    if (whole) texts.push(whole);
    const crops = allCrops ? CROPS : [CROPS[crop++ % CROPS.length]];
    for (const [fx, fy] of crops) {
      const text = drawScaled(source, fx * width, fy * height, width * 0.6, height * 0.6);
      if (text) texts.push(text);
    }
    return texts;
  }

  function consider(texts) {
    for (const text of texts) {
      const url = accepted(text);
      if (url) { open(url); return true; }
    }
    if (texts.length) status("This is not a Tavelo sign-in QR. Try the code in the lobby.");
    return false;
  }

  function stop() {
    clearTimeout(timer);
    if (stream) stream.getTracks().forEach((track) => track.stop());
    stream = null;
    $("qr-video").hidden = true;
  }

  async function tick() {
    const video = $("qr-video");
    if (!stream) return;
    try {
      if (video.readyState >= 2 && consider(await decode(video, video.videoWidth, video.videoHeight, false))) return;
    } catch {
      status("Could not read this frame. Hold the QR steady.");
    }
    if (stream) timer = setTimeout(tick, 220);
  }

  async function startCamera() {
    stop();
    if (!window.isSecureContext || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      status("Live camera needs a secure connection. Use “Scan a photo” instead.");
      return;
    }
    status("Allow camera access, then point at the lobby QR.");
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: false,
        video: { facingMode: { ideal: "environment" }, width: { ideal: 1920 }, height: { ideal: 1080 },
                 advanced: [{ focusMode: "continuous" }] },
      });
      if (!dialog.open) { stop(); return; }
      const video = $("qr-video");
      video.srcObject = stream;
      video.hidden = false;
      await video.play();
      tick();
    } catch (error) {
      stop();
      status(error && error.name === "NotAllowedError" ? "Camera access was denied. Allow it in your browser, or scan a photo."
                                                       : "Could not open the camera. Try again or scan a photo.");
    }
  }

  let decoderLoad = null;
  function loadDecoder() {
    if (window.jsQR) return Promise.resolve();
    if (!decoderLoad) {
      decoderLoad = new Promise((resolve) => {
        const script = document.createElement("script");
        script.src = "/assets/jsQR.js";
        script.onload = resolve;
        script.onerror = () => { decoderLoad = null; resolve(); };
        document.head.append(script);
      });
    }
    return decoderLoad;
  }

  function show() {
    if (!dialog.open) dialog.showModal();
    loadDecoder();
    startCamera();
  }

  const openButton = $("qr-open");
  if (openButton) openButton.addEventListener("click", show);
  $("qr-retry").addEventListener("click", startCamera);
  $("qr-close").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", stop);
  document.addEventListener("visibilitychange", () => { if (document.hidden) stop(); });
  window.addEventListener("pagehide", stop);
  let downOutside = false;
  const outside = (event) => {
    const box = dialog.getBoundingClientRect();
    return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
  };
  dialog.addEventListener("pointerdown", (event) => { downOutside = outside(event); });
  dialog.addEventListener("pointerup", (event) => { if (downOutside && outside(event)) dialog.close(); downOutside = false; });

  $("qr-photo").addEventListener("change", async () => {
    const file = $("qr-photo").files[0];
    $("qr-photo").value = "";
    if (!file) return;
    await loadDecoder();
    let bitmap;
    try { bitmap = await createImageBitmap(file); } catch { status("Could not read this photo. Try another image."); return; }
    try {
      const texts = await decode(bitmap, bitmap.width, bitmap.height, true);
      if (!texts.length) { status("No Tavelo QR found. Try a closer, sharper photo."); return; }
      consider(texts);
    } catch {
      status("Could not read this photo. Try another image.");
    }
  });

  const joinFragment = () => { if (location.hash === "#join" && !dialog.open) show(); };
  window.addEventListener("hashchange", joinFragment);
  joinFragment();
})();
