// The face editor: drawing on the grid, the preview on the character's body,
// the full-screen editor of small screens, the gallery of the phone's faces
// and their backups.
import { $, base36, cloud, el, local, pick, store, trySet } from "./page.js";
import { CELLS, CLOTHES, COLOUR, emptyGrid, HEAD, normalise, PALETTE, randomFace, SIDE, SKINS } from "./face_art.js";

// ---- Editor state ----
// Told of every change the profile's save carries: a face drawn or chosen,
// the faces' list on the cloud's copy, the skin colour.
let faceChanged = () => {};
export function onFaceChange(handler) { faceChanged = handler; }
let grid = emptyGrid();
let tool = "pencil";
let brush = 1;
let colour = PALETTE[0];
let undoStack = [];
let skin = COLOUR.test(local.get("joviad_skin_color") || "") ? local.get("joviad_skin_color") : SKINS[0];
let clothing = local.get("joviad_character_color");
if (!CLOTHES.includes(clothing)) { clothing = pick(CLOTHES); trySet("joviad_character_color", clothing); }
let guideOn = local.get("joviad_outfit_guide") !== "false";
let guide = null;         // 2,304 cell colours (RGBA bytes) taken from the tinted body
let guideKey = "";
let body = null;          // the tinted 96 × 80 body (a canvas)
let sheet = null;         // the loaded sprite sheet image
let stroke = null;
let cells = null;         // the grid canvas's drawing context

// "#rrggbb" as its three bytes, read once per colour.
const rgbOf = new Map();
function rgb(hex) {
  let value = rgbOf.get(hex);
  if (!value) { value = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)); rgbOf.set(hex, value); }
  return value;
}
// Writes cell i's look as RGBA bytes at `at`: its painted colour, else the
// outfit guide's, else transparent. A transparent cell shows the grid's own
// backdrop through the canvas: each cell's diagonal half-and-half of the
// skin colour and the dark base (one pattern for all).
function look(out, at, i) {
  if (grid[i]) {
    const [r, g, b] = rgb(grid[i]);
    out[at] = r; out[at + 1] = g; out[at + 2] = b; out[at + 3] = 255;
  } else if (guideOn && guide) {
    for (let k = 0; k < 4; k++) out[at + k] = guide[i * 4 + k];
  } else {
    out[at + 3] = 0;
  }
}
let onePixel = null;
function paintCell(i) {
  const x = i % SIDE;
  onePixel = onePixel || cells.createImageData(1, 1);
  look(onePixel.data, 0, i);
  cells.putImageData(onePixel, x, (i - x) / SIDE);
}
// The whole grid in one write: per-cell drawing calls cost the first load
// most of its script time.
function paintGrid() {
  $("pixel-grid").style.setProperty("--skin", skin);
  const image = cells.createImageData(SIDE, SIDE);
  for (let i = 0; i < CELLS; i++) look(image.data, i * 4, i);
  cells.putImageData(image, 0, 0);
}

function buildGrid() {
  const host = $("pixel-grid");
  // One canvas pixel per cell, scaled up without smoothing: thousands of
  // cell elements would cost the first load most of its layout and paint.
  const canvas = document.createElement("canvas");
  canvas.width = SIDE;
  canvas.height = SIDE;
  canvas.className = "pixel-cells";
  host.append(canvas);
  cells = canvas.getContext("2d");
  host.addEventListener("pointerdown", strokeStart);
  host.addEventListener("pointermove", strokeMove);
  host.addEventListener("pointerup", strokeEnd);
  host.addEventListener("pointercancel", strokeEnd);
  host.addEventListener("lostpointercapture", strokeEnd);
}

function pushUndo() {
  undoStack.push(grid.slice());
  if (undoStack.length > 40) undoStack.shift();
  $("undo-btn").disabled = false;
}

function cellAt(event) {
  const host = $("pixel-grid");
  const box = host.getBoundingClientRect();
  const left = box.left + host.clientLeft;
  const top = box.top + host.clientTop;
  const x = Math.floor((event.clientX - left) * SIDE / host.clientWidth);
  const y = Math.floor((event.clientY - top) * SIDE / host.clientHeight);
  return x >= 0 && x < SIDE && y >= 0 && y < SIDE ? { x, y } : null;
}

function stamp(x, y, value) {
  const off = Math.floor((brush - 1) / 2);
  for (let yy = y - off; yy < y - off + brush; yy++) {
    for (let xx = x - off; xx < x - off + brush; xx++) {
      if (xx < 0 || yy < 0 || xx >= SIDE || yy >= SIDE) continue;
      const i = yy * SIDE + xx;
      if (grid[i] !== value) { grid[i] = value; stroke.changed = true; paintCell(i); }
    }
  }
}
function line(from, to, value) {
  let { x: x0, y: y0 } = from;
  const { x: x1, y: y1 } = to;
  const dx = Math.abs(x1 - x0);
  const dy = -Math.abs(y1 - y0);
  const sx = x0 < x1 ? 1 : -1;
  const sy = y0 < y1 ? 1 : -1;
  let err = dx + dy;
  for (;;) {
    stamp(x0, y0, value);
    if (x0 === x1 && y0 === y1) break;
    const e2 = 2 * err;
    if (e2 >= dy) { err += dy; x0 += sx; }
    if (e2 <= dx) { err += dx; y0 += sy; }
  }
}
function fill(start) {
  const from = grid[start.y * SIDE + start.x];
  if (from === colour) return;
  const todo = [start.y * SIDE + start.x];
  while (todo.length) {
    const i = todo.pop();
    if (grid[i] !== from) continue;
    grid[i] = colour;
    stroke.changed = true;
    paintCell(i);
    const x = i % SIDE;
    if (x > 0) todo.push(i - 1);
    if (x < SIDE - 1) todo.push(i + 1);
    if (i >= SIDE) todo.push(i - SIDE);
    if (i < CELLS - SIDE) todo.push(i + SIDE);
  }
}
function sample(event) {
  const cell = cellAt(event);
  if (!cell) { stroke.last = null; return; }
  if (tool === "fill") {
    if (!stroke.filled) { stroke.filled = true; fill(cell); }
  } else {
    line(stroke.last || cell, cell, tool === "eraser" ? null : colour);
    stroke.last = cell;
  }
  schedulePreview();
}
function strokeStart(event) {
  if (!event.isPrimary || event.button !== 0 || stroke) return;
  event.preventDefault();
  $("pixel-grid").setPointerCapture(event.pointerId);
  pushUndo();
  stroke = { id: event.pointerId, last: null, changed: false, filled: false };
  sample(event);
}
function strokeMove(event) {
  if (!stroke || event.pointerId !== stroke.id) return;
  const samples = event.getCoalescedEvents ? event.getCoalescedEvents() : [];
  for (const one of samples.length ? samples : [event]) sample(one);
}
function strokeEnd(event) {
  if (!stroke || event.pointerId !== stroke.id) return;
  if (event.type === "pointerup") sample(event);
  const done = stroke;
  stroke = null;
  if (!done.changed) {
    undoStack.pop();
    $("undo-btn").disabled = undoStack.length === 0;
    return;
  }
  faceEdited();
}

function undo() {
  if (!undoStack.length) return;
  grid = undoStack.pop();
  $("undo-btn").disabled = undoStack.length === 0;
  paintGrid();
  faceEdited();
}

function chooseTool(name) {
  tool = name;
  for (const b of document.querySelectorAll("[data-tool]")) b.setAttribute("aria-pressed", String(b.dataset.tool === name));
}
function chooseBrush(size) {
  brush = size;
  for (const b of document.querySelectorAll(".brush")) b.setAttribute("aria-pressed", String(Number(b.dataset.size) === size));
  $("face-brush").textContent = `Brush · ${size} px`;
}
function swatches(host, colours, current, onPick, label) {
  host.replaceChildren(...colours.map((c) => el("button", {
    type: "button", class: "swatch", style: `background:${c}`, "aria-label": `${label} ${c}`,
    "aria-pressed": String(c === current), onclick: () => onPick(c),
  })));
}
function drawSwatches() {
  const pickDraw = (c) => { colour = c; chooseTool("pencil"); drawSwatches(); $("face-colour-panel").hidden = true; $("face-colour").style.borderColor = c; };
  swatches($("palette-swatches"), PALETTE, colour, pickDraw, "Draw colour");
  swatches($("face-colour-panel"), PALETTE, colour, pickDraw, "Draw colour");
  swatches($("skin-swatches"), SKINS, skin, (c) => { skin = c; trySet("joviad_skin_color", c); drawSwatches(); paintGrid(); retint(); faceChanged(); }, "Skin colour");
  swatches($("cloth-swatches"), CLOTHES, clothing, (c) => { clothing = c; trySet("joviad_character_color", c); drawSwatches(); retint(); }, "Clothing colour");
}

// ---- Preview on the character's body ----
function retint() {
  if (!sheet) { drawPreview(); return; }
  const canvas = document.createElement("canvas");
  canvas.width = 96; canvas.height = 80;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.drawImage(sheet, 0, 0, 96, 80, 0, 0, 96, 80);
  const image = ctx.getImageData(0, 0, 96, 80);
  const d = image.data;
  const [skinRgb, clothRgb] = [rgb(skin), rgb(clothing)];
  for (let i = 0; i < d.length; i += 4) {
    if (d[i + 3] === 0) continue;
    const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
    const isSkin = r > 200 && g > 170 && b < g;
    const base = isSkin ? skinRgb : clothRgb;
    const factor = isSkin ? r / 245 : Math.max(r, g, b) / 255;
    for (let k = 0; k < 3; k++) d[i + k] = Math.min(255, Math.round(base[k] * factor));
  }
  ctx.putImageData(image, 0, 0);
  ctx.clearRect(34, 18, 30, 27);
  ctx.fillStyle = skin;
  ctx.beginPath();
  ctx.arc(27 + HEAD.x, 4 + HEAD.y, HEAD.r, 0, Math.PI * 2);
  ctx.fill();
  body = canvas;
  const key = `${skin}|${clothing}`;
  if (key !== guideKey) {
    guideKey = key;
    // The body under the head, opaque wherever it shows; eyes and mouth as faint marks.
    guide = ctx.getImageData(27, 4, SIDE, SIDE).data;
    for (let i = 3; i < guide.length; i += 4) guide[i] = guide[i] ? 255 : 0;
    for (const [x, y] of [[24, 26], [32, 26], [25, 33], [26, 33], [27, 33], [28, 33], [29, 33], [30, 33]]) {
      guide.set([30, 30, 40, 89], (y * SIDE + x) * 4);
    }
    paintGrid();
    drawGallery();
  }
  drawPreview();
}
function drawFace(ctx, data, x0, y0) {
  for (let i = 0; i < CELLS; i++) {
    if (!data[i]) continue;
    ctx.fillStyle = data[i];
    ctx.fillRect(x0 + (i % SIDE), y0 + Math.floor(i / SIDE), 1, 1);
  }
}
function drawPreview() {
  const ctx = $("preview-canvas").getContext("2d");
  ctx.imageSmoothingEnabled = false;
  ctx.clearRect(0, 0, 96, 80);
  if (body) ctx.drawImage(body, 0, 0);
  drawFace(ctx, grid, 27, 4);
}
let previewQueued = false;
function schedulePreview() {
  if (previewQueued) return;
  previewQueued = true;
  requestAnimationFrame(() => { previewQueued = false; drawPreview(); });
}
let sheetLoad = 0;
function loadSheet() {
  const mine = ++sheetLoad;
  $("preview-status").textContent = "Loading outfit…";
  const image = new Image();
  image.onload = () => { if (mine !== sheetLoad) return; sheet = image; $("preview-status").textContent = ""; retint(); };
  image.onerror = () => { if (mine === sheetLoad) $("preview-status").textContent = "Could not load outfit. Try again."; };
  image.src = "/assets/characters/hearth";
}
function showGuideToggle() { $("outfit-guide-toggle").textContent = guideOn ? "Hide head guide" : "Show head guide"; }
function toggleGuide() { guideOn = !guideOn; trySet("joviad_outfit_guide", String(guideOn)); showGuideToggle(); paintGrid(); }

// ---- Small screens: the editor card in a full-screen dialog ----
let scrollKept = 0;
function openFaceDialog() {
  scrollKept = window.scrollY;
  $("face-dialog-slot").append($("editor-card"));
  document.body.classList.add("locked");
  $("face-dialog").showModal();
}
function closeFaceDialog() {
  if (!$("face-dialog").open) return;
  $("editor-home").append($("editor-card"));
  $("face-dialog").close();
}

// ---- Gallery ----
let faces = [];
let currentId = null;
function readFaces() {
  let list;
  try { list = JSON.parse(local.get("joviad_artworks") || "[]"); } catch { list = []; }
  if (!Array.isArray(list)) return [];
  return list.flatMap((face) => {
    const data = face && normalise(face.data);
    return data ? [{ id: String(face.id), name: String(face.name), data }] : [];
  });
}
// On the cloud's copy the faces travel with the account, so every change of the list is saved.
const storeFaces = () => { trySet("joviad_artworks", JSON.stringify(faces)); if (cloud) faceChanged(); };
const currentFace = () => faces.find((f) => f.id === currentId);
function faceEdited() {
  const face = currentFace();
  if (face) face.data = grid.slice();
  storeFaces();
  drawGallery();
  drawPreview();
  faceChanged();
}
function selectFace(id) {
  const face = faces.find((f) => f.id === id) || faces[0];
  currentId = face.id;
  trySet("joviad_current_artwork", currentId);
  grid = face.data.slice();
  paintGrid();
  drawGallery();
  drawPreview();
  faceChanged();
}
function newFace(data, name) {
  const face = { id: `art_${Date.now()}_${base36(5)}`, name: name || `Sketch ${faces.length + 1}`, data: data || randomFace() };
  faces.push(face);
  storeFaces();
  selectFace(face.id);
}
function drawGallery() {
  const host = $("artwork-gallery");
  host.replaceChildren(...faces.map((face) => {
    const thumb = el("canvas", { width: SIDE, height: SIDE, class: "thumb", role: "img", "aria-label": `${face.name} character preview` });
    const ctx = thumb.getContext("2d");
    if (body) ctx.drawImage(body, 24, 4, SIDE, SIDE, 0, 0, SIDE, SIDE);
    drawFace(ctx, face.id === currentId ? grid : face.data, 0, 0);
    return el("div", { class: "face-row" }, thumb, el("span", { class: "face-name", text: face.name }),
      face.id === currentId ? el("span", { class: "badge", text: "Editing" }) : "",
      el("button", { type: "button", class: "btn small", text: "Load", onclick: () => selectFace(face.id) }),
      el("button", { type: "button", class: "btn small", text: "Copy", onclick: () => {
        faces.push({ id: `art_${Date.now()}_${base36(5)}`, name: `${face.name} copy`, data: face.data.slice() });
        storeFaces(); drawGallery();
      } }),
      el("button", { type: "button", class: "btn small", text: "Delete", onclick: () => {
        faces = faces.filter((f) => f !== face);
        storeFaces();
        if (face.id !== currentId) { drawGallery(); return; }
        if (faces.length) selectFace(faces[0].id); else newFace();
      } }));
  }));
}

// ---- Backups ----
const MAX_FILE = 5242880;
export function backupText() {
  const list = faces.map((f) => (f.id === currentId ? { ...f, data: grid } : f));
  const palette = [];
  const index = new Map();
  const artworks = list.map((face) => {
    const runs = [];
    for (const cell of face.data) {
      let i = 0;
      if (cell) {
        const c = cell.toLowerCase();
        if (!index.has(c)) { palette.push(c); index.set(c, palette.length); }
        i = index.get(c);
      }
      if (runs.length && runs[runs.length - 1] === i) runs[runs.length - 2] += 1; else runs.push(1, i);
    }
    return { id: face.id, name: face.name, runs };
  });
  return JSON.stringify({
    format: "joviad-character-backup", exportedAt: new Date().toISOString(), gridSize: SIDE,
    username: $("player-name").value, skinColor: skin, activeArtworkId: currentId, artworks, version: 2, palette,
  });
}
class ImportError extends Error {}
function readBackup(value) {
  const current = "Please import a current compact Tavelo backup.";
  const v = value;
  if (!v || typeof v !== "object" || v.format !== "joviad-character-backup" || v.version !== 2 || v.gridSize !== SIDE) throw new ImportError(current);
  if (!Array.isArray(v.artworks) || v.artworks.length < 1 || v.artworks.length > 200) throw new ImportError(current);
  if (!Array.isArray(v.palette) || v.palette.length > 460800 || !v.palette.every((c) => typeof c === "string" && COLOUR.test(c))) throw new ImportError(current);
  if (typeof v.username !== "string" || v.username.length > 100) throw new ImportError(current);
  if (typeof v.skinColor !== "string" || !COLOUR.test(v.skinColor)) throw new ImportError(current);
  const seen = new Set();
  return v.artworks.map((art) => {
    if (!art || typeof art.id !== "string" || art.id.length > 200 || seen.has(art.id) || typeof art.name !== "string"
        || art.name.length > 200 || !Array.isArray(art.runs) || art.runs.length === 0 || art.runs.length % 2 !== 0
        || art.runs.length > 4608) throw new ImportError("Invalid artwork. Nothing was imported.");
    seen.add(art.id);
    const data = [];
    for (let i = 0; i < art.runs.length; i += 2) {
      const [n, k] = [art.runs[i], art.runs[i + 1]];
      if (!Number.isInteger(n) || n < 1 || data.length + n > CELLS || !Number.isInteger(k) || k < 0 || k > v.palette.length) {
        throw new ImportError("Invalid pixel runs. Nothing was imported.");
      }
      const cell = k === 0 ? null : v.palette[k - 1].toLowerCase();
      for (let j = 0; j < n; j++) data.push(cell);
    }
    if (data.length !== CELLS) throw new ImportError("Incomplete artwork. Nothing was imported.");
    return { id: art.id, name: art.name, data };
  });
}
const backupStatus = (text) => { $("backup-status").textContent = text; };
async function importText(text, size) {
  try {
    if (size > MAX_FILE) throw new ImportError("Backup is too large (maximum 5 MB).");
    let value;
    try { value = JSON.parse(text); } catch { throw new ImportError("Invalid JSON file. Nothing was imported."); }
    const incoming = readBackup(value);
    const merged = faces.slice();
    let active = null;
    let added = 0;
    for (const face of incoming) {
      let match = merged.find((f) => f.name === face.name && f.data.every((c, i) => c === face.data[i]));
      if (!match) {
        const uuid = crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}_${base36(8)}`;
        match = { id: `art_${uuid}`, name: face.name, data: face.data };
        merged.push(match);
        added += 1;
      }
      if (face.id === value.activeArtworkId) active = match.id;
    }
    let nextCurrent = active || currentId;
    if (!merged.some((f) => f.id === nextCurrent)) nextCurrent = merged[0].id;
    const keys = { joviad_artworks: JSON.stringify(merged), joviad_current_artwork: nextCurrent,
                   joviad_player_name: value.username, joviad_skin_color: value.skinColor };
    const before = Object.fromEntries(Object.keys(keys).map((k) => [k, local.get(k)]));
    try {
      for (const [k, val] of Object.entries(keys)) local.set(k, val);
    } catch {
      for (const [k, old] of Object.entries(before)) { if (old === null) local.remove(k); else trySet(k, old); }
      throw new ImportError("Not enough browser storage. Existing faces were kept.");
    }
    faces = merged;
    skin = value.skinColor.toLowerCase();
    $("player-name").value = value.username;
    undoStack = [];
    $("undo-btn").disabled = true;
    drawSwatches();
    retint();
    selectFace(nextCurrent);
    backupStatus(`Imported ${added} ${added === 1 ? "face" : "faces"}. Existing faces were kept.`);
  } catch (error) {
    if (!(error instanceof ImportError)) throw error;
    backupStatus(error.message);
  } finally {
    $("backup-file").value = "";
  }
}
async function offerFile(blob, name) {
  const file = new File([blob], name, { type: blob.type });
  if (navigator.canShare && navigator.canShare({ files: [file] })) {
    try {
      await navigator.share({ files: [file], title: "Tavelo backup" });
      backupStatus("File shared. Keep the saved copy to restore your data.");
      return;
    } catch (error) {
      if (error && error.name === "AbortError") { backupStatus("Sharing cancelled. Your faces are still saved here."); return; }
    }
  }
  const url = URL.createObjectURL(blob);
  const link = el("a", { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  backupStatus("Download requested. If your phone blocks it, use “Copy backup instead” below.");
}
export function wireBackups() {
  $("export-backup").addEventListener("click", () => {
    const text = backupText();
    $("backup-text").value = text;
    $("backup-copy-panel").open = true;
    offerFile(new Blob([text], { type: "text/plain" }), `joviad-faces-${new Date().toISOString().slice(0, 10)}.txt`);
  });
  $("copy-backup").addEventListener("click", async () => {
    const field = $("backup-text");
    field.value = backupText();
    $("backup-copy-panel").open = true;
    try {
      await navigator.clipboard.writeText(field.value);
      backupStatus("Backup copied. Paste it into a note or document to keep it.");
    } catch {
      field.select();
      backupStatus("Select and copy the complete text below, then save it in a note.");
    }
  });
  $("import-backup").addEventListener("click", () => $("backup-file").click());
  $("backup-file").addEventListener("change", async () => {
    const file = $("backup-file").files[0];
    if (!file) return;
    if (file.size > MAX_FILE) { backupStatus("Backup is too large (maximum 5 MB)."); $("backup-file").value = ""; return; }
    importText(await file.text(), file.size);
  });
  $("restore-backup").addEventListener("click", () => {
    const text = $("restore-text").value;
    importText(text, new Blob([text]).size);
  });
  $("export-png").addEventListener("click", () => {
    const canvas = document.createElement("canvas");
    canvas.width = SIDE; canvas.height = SIDE;
    drawFace(canvas.getContext("2d"), grid, 0, 0);
    canvas.toBlob((blob) => {
      if (!blob) { backupStatus("Could not create the PNG. Please try again."); return; }
      offerFile(blob, "joviad-face.png");
    }, "image/png");
  });
  $("new-face").addEventListener("click", () => newFace());
}

function editorShown() { return !$("tab-character").hidden; }
export function wireEditor() {
  buildGrid();
  for (const b of document.querySelectorAll("[data-tool]")) b.addEventListener("click", () => chooseTool(b.dataset.tool));
  for (const b of document.querySelectorAll(".brush")) b.addEventListener("click", () => chooseBrush(Number(b.dataset.size)));
  $("face-brush-panel").replaceChildren(...[1, 2, 4, 8].map((size) => el("button", {
    type: "button", class: "btn small", text: `${size} px`, onclick: () => { chooseBrush(size); $("face-brush-panel").hidden = true; },
  })));
  $("undo-btn").addEventListener("click", undo);
  $("clear-btn").addEventListener("click", () => { pushUndo(); grid = emptyGrid(); paintGrid(); faceEdited(); });
  $("random-btn").addEventListener("click", () => { pushUndo(); grid = randomFace(); paintGrid(); faceEdited(); });
  $("outfit-guide-toggle").addEventListener("click", toggleGuide);
  $("face-outfit").addEventListener("click", toggleGuide);
  $("face-colour").addEventListener("click", () => { $("face-colour-panel").hidden = !$("face-colour-panel").hidden; });
  $("face-brush").addEventListener("click", () => { $("face-brush-panel").hidden = !$("face-brush-panel").hidden; });
  $("grid-tap").addEventListener("click", openFaceDialog);
  $("face-dialog-done").addEventListener("click", closeFaceDialog);
  $("face-dialog").addEventListener("cancel", (event) => { event.preventDefault(); closeFaceDialog(); });
  $("face-dialog").addEventListener("close", () => {
    $("editor-home").append($("editor-card"));
    document.body.classList.remove("locked");
    window.scrollTo(0, scrollKept);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key.toLowerCase() !== "z" || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const focus = document.activeElement;
    const typing = focus && (focus.tagName === "INPUT" || focus.tagName === "TEXTAREA" || focus.isContentEditable);
    const dialogOpen = [...document.querySelectorAll("dialog")].some((d) => d.open && d.id !== "face-dialog");
    if (!editorShown() || typing || dialogOpen || stroke) return;
    event.preventDefault();
    undo();
  });
  showGuideToggle();
  drawSwatches();
  paintGrid();
  loadSheet();
}

// The cloud's copy: the account's stored faces, name and skin colour stand
// in for the phone's, unless a save from this phone has not gone through.
export function takeAccountCopy() {
  $("gallery-help").textContent = "Your faces sync with your Tavelo account. You can also export a backup to keep a separate copy.";
  const stored = store.initial || {};
  if (store.pending) return;
  try {
    const list = readBackup(stored.workspace);
    const active = list.some((f) => f.id === stored.workspace.activeArtworkId) ? stored.workspace.activeArtworkId : list[0].id;
    trySet("joviad_artworks", JSON.stringify(list));
    trySet("joviad_current_artwork", active);
  } catch { /* no workspace yet, or a broken one: the phone's faces stand */ }
  const profile = stored.profile || {};
  if (typeof profile.display_name === "string" && profile.display_name.trim()) trySet("joviad_player_name", profile.display_name);
  if (typeof profile.skin_color === "string" && COLOUR.test(profile.skin_color)) {
    takeSkin(profile.skin_color);
  }
}

// The face grid being drawn and the skin colour, as the profile's save sends them.
export const faceGrid = () => grid;
export const skinColour = () => skin;
// A skin colour from a stored profile, kept on the phone too.
export function takeSkin(value) {
  skin = value.toLowerCase(); trySet("joviad_skin_color", skin); drawSwatches();
}
// The phone's faces, opened at the one it edited last; a phone with none
// starts one from its saved profile's face or a random one.
export function openFaces(savedFace) {
  faces = readFaces();
  if (!faces.length) {
    newFace(savedFace || randomFace(), "My face");
  } else {
    selectFace(faces.some((f) => f.id === local.get("joviad_current_artwork")) ? local.get("joviad_current_artwork") : faces[0].id);
  }
}
