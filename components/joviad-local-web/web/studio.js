// The phone's player: identity and profile sync, the face editor, the faces
// gallery with its backups, and the night's playlist with the game dialog.
// Loaded by storage.js once window.joviadStorage is set up.
(() => {
  "use strict";
  const $ = (id) => document.getElementById(id);
  const store = window.joviadStorage;
  const local = store.local;
  const cloud = store.cloud;
  const toast = (text) => (window.showToast ? window.showToast(text) : undefined);
  const el = (tag, props = {}, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (key === "class") node.className = value;
      else if (key === "text") node.textContent = value;
      else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
      else if (value !== undefined && value !== null && value !== false) node.setAttribute(key, value === true ? "" : value);
    }
    node.append(...children);
    return node;
  };
  // The local server has no store pages: locally the store is the public site's.
  const PUBLIC_SITE = "https://tavelo.app";
  const pick = (list) => list[Math.floor(Math.random() * list.length)];
  const base36 = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");

  // ---- Faces: the 48 × 48 grid and its wire string ----
  const SIDE = 48;
  const CELLS = SIDE * SIDE;
  const HEAD = { x: 24, y: 28, r: 12 };
  const LEGACY_CLEAR = "#0f172a";
  const PALETTE = ["#ff5555", "#ffaa00", "#ffff55", "#55ff55", "#55ffff", "#5555ff", "#ff55ff", "#ffffff",
                   "#c0c0c0", "#808080", "#404040", "#000000", "#8b4513", "#ffc0cb", "#7ddf64", "#c792ea"];
  const SKINS = ["#f5e9be", "#f2cfad", "#dfa67f", "#bc805b", "#925c3b", "#633d2b", "#ffb7c5", "#8dcdaa", "#9ebfee", "#bba2d9"];
  const CLOTHES = ["#ff5555", "#ff8f3f", "#ffc94a", "#7ddf64", "#3fd0c9", "#55a0ff", "#8b7bff", "#c792ea", "#ff7ab8",
                   "#b0764a", "#9aa5b1", "#4a5568"];
  const emptyGrid = () => new Array(CELLS).fill(null);
  const COLOUR = /^#[0-9a-fA-F]{6}$/;

  // Places a w × h face on the 48 × 48 grid; old 32- and 16-wide faces keep their place.
  function normalise(cells, w, h) {
    if (!Array.isArray(cells)) return null;
    if (w === undefined) { w = Math.sqrt(cells.length); h = w; }
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w > SIDE || h > SIDE) return null;
    if (cells.length !== w * h) return null;
    const ox = w === 32 ? 14 : w === 16 ? 22 : Math.floor((SIDE - w) / 2);
    const oy = h === 32 ? 15 : h === 16 ? 23 : Math.floor((SIDE - h) / 2);
    const grid = emptyGrid();
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        const value = cells[y * w + x];
        grid[(y + oy) * SIDE + x + ox] = typeof value === "string" && COLOUR.test(value) ? value.toLowerCase() : null;
      }
    }
    return grid;
  }
  const encode = (grid) => JSON.stringify({ v: 1, w: SIDE, h: SIDE, px: grid });
  function decode(text) {
    let value;
    try { value = typeof text === "string" ? JSON.parse(text) : text; } catch { return null; }
    if (Array.isArray(value)) return normalise(value.map((c) => (c === LEGACY_CLEAR ? null : c)));
    if (value && typeof value === "object" && value.v === 1) return normalise(value.px, value.w, value.h);
    return null;
  }

  // ---- Presets and random dressed faces ----
  const INK = "#1a1a1a";
  const WHITE = "#ffffff";
  function pad() {
    const cells = new Map();
    const put = (r, c, colour) => { if (r >= 0 && r <= 15 && c >= 0 && c <= 15) cells.set((21 + r) * SIDE + 20 + c, colour); };
    const box = (r0, r1, c0, c1, colour) => { for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) put(r, c, colour); };
    return { cells, put, box };
  }
  const FEATURES = {
    roundEyes: (p, R) => { for (const c of [3, 9]) { p.box(R, R + 2, c, c + 3, WHITE); p.box(R + 1, R + 2, c + 1, c + 2, INK); } },
    dotEyes: (p, R) => { p.box(R, R + 1, 4, 5, INK); p.box(R, R + 1, 10, 11, INK); },
    wideEyes: (p, R) => { for (const c of [3, 9]) { p.box(R, R + 3, c, c + 3, WHITE); p.box(R + 1, R + 2, c + 1, c + 2, INK); } },
    closedEyes: (p, R) => { p.box(R + 1, R + 1, 3, 6, INK); p.box(R + 1, R + 1, 9, 12, INK); },
    squareEyes: (p, R) => { for (const c of [3, 9]) { p.box(R, R + 3, c, c + 3, INK); p.box(R + 1, R + 2, c + 1, c + 2, "#5ce1ff"); } },
    wink: (p, R) => { p.box(R, R + 2, 3, 6, WHITE); p.box(R + 1, R + 2, 4, 5, INK); p.box(R + 1, R + 1, 9, 12, INK); },
    angryBrows: (p, R) => { p.box(R, R, 3, 5, INK); p.put(R + 1, 6, INK); p.box(R, R, 10, 12, INK); p.put(R + 1, 9, INK); },
    starEyes: (p, R) => { for (const c of [4, 10]) { p.put(R, c, "#ffe066"); p.box(R + 1, R + 1, c - 1, c + 1, "#ffe066"); p.put(R + 2, c, "#ffe066"); } },
    eyePatch: (p, R) => { p.box(R, R + 3, 9, 12, INK); p.box(R - 1, R - 1, 8, 13, INK); p.box(R, R + 2, 3, 6, WHITE); p.box(R + 1, R + 2, 4, 5, INK); },
    glasses: (p, R) => {
      const frame = "#4a5568";
      p.box(R, R + 3, 2, 6, frame); p.box(R + 1, R + 2, 3, 5, WHITE);
      p.box(R, R + 3, 9, 13, frame); p.box(R + 1, R + 2, 10, 12, WHITE); p.box(R + 1, R + 1, 7, 8, frame);
    },
    smile: (p, R) => { p.box(R, R, 5, 10, INK); p.put(R - 1, 4, INK); p.put(R - 1, 11, INK); },
    grin: (p, R) => { p.box(R, R + 2, 4, 11, INK); p.box(R + 1, R + 1, 5, 10, WHITE); },
    openMouth: (p, R) => { p.box(R, R + 2, 5, 10, INK); p.box(R + 1, R + 1, 6, 9, "#ff7a7a"); },
    frown: (p, R) => { p.box(R + 1, R + 1, 5, 10, INK); p.put(R, 4, INK); p.put(R, 11, INK); },
    lineMouth: (p, R) => { p.box(R, R, 6, 9, INK); },
    tongue: (p, R) => { p.box(R, R, 5, 10, INK); p.box(R + 1, R + 2, 7, 9, "#ff6b9d"); },
    fangs: (p, R) => { p.box(R, R, 4, 11, INK); p.put(R + 1, 5, WHITE); p.put(R + 1, 10, WHITE); },
    gridMouth: (p, R) => { for (const c of [5, 7, 9]) p.box(R, R + 1, c, c, INK); p.box(R + 2, R + 2, 5, 10, INK); },
    blush: (p, R) => { p.box(R, R + 1, 1, 2, "#ff8fa3"); p.box(R, R + 1, 13, 14, "#ff8fa3"); },
    freckles: (p, R) => { for (const c of [2, 4, 11, 13]) { p.put(R, c, "#b5651d"); p.put(R + 1, c + 1, "#b5651d"); } },
    antenna: (p) => { p.box(0, 2, 7, 8, "#9aa5b1"); p.put(0, 7, "#ff5555"); p.put(0, 8, "#ff5555"); },
  };
  const PRESETS = [
    [["roundEyes", 5], ["smile", 11], ["blush", 9]],
    [["roundEyes", 4], ["grin", 10]],
    [["closedEyes", 6], ["lineMouth", 11], ["blush", 9]],
    [["angryBrows", 3], ["dotEyes", 5], ["frown", 11]],
    [["wideEyes", 4], ["openMouth", 10]],
    [["wink", 5], ["tongue", 11], ["blush", 9]],
    [["dotEyes", 5], ["fangs", 11], ["angryBrows", 3]],
    [["roundEyes", 5], ["freckles", 9], ["smile", 12]],
    [["eyePatch", 5], ["grin", 11]],
    [["glasses", 4], ["lineMouth", 11], ["freckles", 9]],
    [["starEyes", 5], ["openMouth", 11]],
    [["antenna", 0], ["squareEyes", 5], ["gridMouth", 11]],
  ];
  function presetCells(index) {
    const p = pad();
    for (const [name, row] of PRESETS[index]) FEATURES[name](p, row);
    return p.cells;
  }
  const shade = (hex) => "#" + [1, 3, 5].map((i) => Math.round(parseInt(hex.slice(i, i + 2), 16) * 0.72)
    .toString(16).padStart(2, "0")).join("");
  const HAIRS = ["#30231d", "#6b3926", "#c07832", "#efd078", "#dce3ef", "#8b4dcc"];
  const CLOTHS = ["#d64c64", "#437bd1", "#7552b8", "#36a69a", "#e39a36"];
  const STYLES = {
    sidePart: (rect, dome, hair, cloth, X, B) => { dome(hair); rect(X - 12, B + 1, 4, 10, hair); rect(X - 8, B + 1, 6, 2, hair); rect(X - 5, B - 6, 1, 5, shade(hair)); },
    curls: (rect, dome, hair, cloth, X, B) => {
      for (const x of [X - 9, X - 3, X + 3]) { rect(x, B - 7, 6, 8, hair); rect(x + 1, B - 9, 4, 2, hair); }
      rect(X - 12, B - 1, 4, 8, hair); rect(X + 8, B - 1, 4, 8, hair);
    },
    mohawk: (rect, dome, hair, cloth, X, B) => { rect(X - 2, B - 13, 4, 13, hair); rect(X - 4, B - 3, 8, 5, hair); rect(X + 1, B - 11, 1, 8, shade(hair)); },
    longHair: (rect, dome, hair, cloth, X, B) => { dome(hair); rect(X - 12, B, 4, 19, hair); rect(X + 8, B, 4, 19, hair); rect(X - 12, B + 2, 1, 15, shade(hair)); },
    beanie: (rect, dome, hair, cloth, X, B) => { dome(cloth); rect(X - 2, B - 12, 4, 4, WHITE); rect(X - 13, B, 26, 3, shade(cloth)); rect(X - 12, B, 24, 1, WHITE); },
    cap: (rect, dome, hair, cloth, X, B) => { dome(cloth); rect(X + 2, B - 5, 3, 3, WHITE); rect(X - 12, B, 27, 2, cloth); rect(X - 12, B + 2, 27, 1, shade(cloth)); },
    wizardHat: (rect, dome, hair, cloth, X, B) => {
      for (let y = B - 12; y <= B - 1; y++) { const width = 2 + 2 * (y - B + 12); rect(X - width / 2, y, width, 1, cloth); }
      rect(X - 13, B, 26, 2, cloth); rect(X - 13, B + 2, 26, 1, shade(cloth)); rect(X - 1, B - 6, 2, 3, "#ffe066");
    },
    crown: (rect, dome, hair, cloth, X, B) => {
      rect(X - 12, B - 2, 24, 5, "#efc448");
      for (const x of [X - 12, X - 2, X + 8]) rect(x, B - 8, 4, 6, "#efc448");
      rect(X - 12, B + 2, 24, 1, "#bd8d27"); rect(X - 2, B - 1, 4, 2, cloth);
    },
  };
  let lastPreset = -1;
  function randomFace() {
    let index = Math.floor(Math.random() * PRESETS.length);
    if (index === lastPreset) index = (index + 1 + Math.floor(Math.random() * (PRESETS.length - 1))) % PRESETS.length;
    lastPreset = index;
    const grid = emptyGrid();
    const rect = (x, y, w, h, colour) => {
      for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) {
        if (xx >= 0 && xx < SIDE && yy >= 0 && yy < SIDE) grid[yy * SIDE + xx] = colour;
      }
    };
    const X = 24;
    const B = 20;
    const dome = (colour) => { rect(X - 6, B - 8, 12, 2, colour); rect(X - 10, B - 6, 20, 4, colour); rect(X - 12, B - 2, 24, 4, colour); };
    pick(Object.values(STYLES))(rect, dome, pick(HAIRS), pick(CLOTHS), X, B);
    for (const [cell, colour] of presetCells(index)) grid[cell] = colour;
    return grid;
  }

  // ---- Editor state ----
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

  function trySet(key, value) { try { local.set(key, value); return true; } catch { return false; } }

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
    swatches($("skin-swatches"), SKINS, skin, (c) => { skin = c; trySet("joviad_skin_color", c); drawSwatches(); paintGrid(); retint(); scheduleSave(); }, "Skin colour");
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
  const storeFaces = () => { trySet("joviad_artworks", JSON.stringify(faces)); if (cloud) scheduleSave(); };
  const currentFace = () => faces.find((f) => f.id === currentId);
  function faceEdited() {
    const face = currentFace();
    if (face) face.data = grid.slice();
    storeFaces();
    drawGallery();
    drawPreview();
    scheduleSave();
  }
  function selectFace(id) {
    const face = faces.find((f) => f.id === id) || faces[0];
    currentId = face.id;
    trySet("joviad_current_artwork", currentId);
    grid = face.data.slice();
    paintGrid();
    drawGallery();
    drawPreview();
    scheduleSave();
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
  function backupText() {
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
  function wireBackups() {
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

  // ---- Identity and profile sync ----
  const NAMES = ["Falcon", "Panda", "Mango", "Rocket", "Disco", "Waffle", "Ninja", "Pickle", "Comet", "Biscuit", "Tiger", "Noodle"];
  let profileId = local.get("joviad_profile_id");
  if (!profileId) { profileId = `prof_${Math.random().toString(36).slice(2, 11).padEnd(9, "0")}`; trySet("joviad_profile_id", profileId); }
  const query = new URLSearchParams(location.search);
  let claim = query.get("claim") || null;
  let claimSeat = query.has("seat") && /^\d+$/.test(query.get("seat")) ? Number(query.get("seat")) : null;
  let claimRevision = Number(query.get("link_revision")) || 0;
  // The room code of the TV link this page was opened from: a join that
  // takes over a player needs it.
  const roomProof = query.get("r") || (() => { try { return sessionStorage.getItem("joviad_claim_code"); } catch { return null; } })();
  let bound = local.get("joviad_bound_player");
  // A claim from the page address wins over what the session poll reports
  // until a join has answered it: the phone asked for that character.
  let addressClaim = claim !== null || claimSeat !== null;
  // The profile (as JSON text) last posted to the server, and the one the
  // party is known to show: applied by a join, or what a pickup of the
  // waiting profile takes from the server.
  let posted = local.get("joviad_saved_profile");
  let partyCopy = null;
  let linkedSeen = false;
  let blocked = null;
  let pushing = false;
  let pushAgain = false;
  let saveTimer = 0;
  let started = false;
  // A save the host did not take (no network, no answer): sent again when
  // the network returns and when the session poll gets an answer.
  let unsent = false;
  const WAITING = "⚠️ Saved locally — is the daemon running? It is sent as soon as Tavelo answers.";
  function resend() {
    if (unsent && !pushing && !saveTimer) push();
  }

  function status(text, colour = "#34d399") { const line = $("status-msg"); line.textContent = text; line.style.color = colour; }
  function dropQueryClaims() {
    const url = new URL(location.href);
    for (const key of ["claim", "seat", "link_revision"]) url.searchParams.delete(key);
    history.replaceState(history.state, "", url.pathname + url.search + url.hash);
  }
  function forgetClaim() {
    claim = null; claimSeat = null; claimRevision = 0; bound = null; addressClaim = false; linkedSeen = false;
    local.remove("joviad_bound_player");
    dropQueryClaims();
    blocked = null;
  }
  function setBound(player) { claim = player; bound = player; trySet("joviad_bound_player", player); }

  function scheduleSave() {
    if (!started) return;
    const name = $("player-name").value;
    if (window.updatePlayerNavigation) window.updatePlayerNavigation(name);
    if (name.trim()) trySet("joviad_player_name", name);
    status("Saving…", "#94a3b8");
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => { saveTimer = 0; push(); }, 400);
  }

  async function push() {
    if (pushing) { pushAgain = true; return; }
    pushing = true;
    try {
      const profile = { id: profileId, username: $("player-name").value, skin_color: skin, avatar: encode(grid) };
      const text = JSON.stringify(profile);
      trySet("joviad_saved_profile", text);
      try {
        await store.save(profile, backupText());
        posted = text;
      } catch (error) {
        unsent = !cloud;
        status(cloud ? `⚠️ ${error.message}` : WAITING, "#fbbf24");
        return;
      }
      unsent = false;
      document.dispatchEvent(new CustomEvent("joviad-profile-ready"));
      if (cloud) { status("Saved to your Tavelo account"); return; }
      const target = claim || bound;
      if (!target && claimSeat === null) { status("Saved on your phone"); return; }
      try {
        const ask = () => fetch(`/api/profiles/${encodeURIComponent(profileId)}/join`, {
          method: "POST", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ claim: target || null, seat: claimSeat, link_revision: claimRevision, code: roomProof }),
        });
        let response = await ask();
        if (await store.profileGone(response)) { await store.save(profile, backupText()); response = await ask(); }
        if ([403, 409, 429].includes(response.status)) {
          const refusal = await response.text().catch(() => "");
          if (refusal) { status(`⚠️ ${refusal}`, "#fbbf24"); return; }
        }
        if (!response.ok) throw new Error("join failed");
        const answer = await response.json();
        addressClaim = false;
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
          claimSeat = null;
          claimRevision = (linkAnswer.revisions && linkAnswer.revisions[answer.player_id]) || 0;
          dropQueryClaims();
          const text = ["Already connected", "Your edits will update your existing character."].join(". ");
          if (blocked !== text) { blocked = text; toast(text); }
          pushAgain = true;
        } else {
          blocked = null;
          partyCopy = text;
          if (answer.player_id) setBound(answer.player_id);
          status(target ? "✓ Synced to your character" : "✓ Joined the party");
        }
      } catch {
        unsent = true;
        status(WAITING, "#fbbf24");
      }
    } finally {
      pushing = false;
      if (pushAgain) { pushAgain = false; push(); }
    }
  }

  // The profile's link to the night, read every 4 s while the page is shown.
  let polling = false;
  async function pollSession() {
    if (polling || document.hidden) return;
    polling = true;
    // What the server held when it was asked: a pickup of a waiting profile
    // applies that.
    const asked = posted;
    try {
      const response = await fetch(`/api/profiles/${encodeURIComponent(profileId)}/session`,
                                   { cache: "no-store", signal: AbortSignal.timeout(10000) });
      if (!response.ok) return;
      const answer = await response.json();
      document.dispatchEvent(new CustomEvent("joviad-local-session", { detail: answer }));
      resend();
      if (answer.linked && answer.player_id) {
        if (addressClaim) {
          bound = answer.player_id;
          trySet("joviad_bound_player", bound);
        } else {
          setBound(answer.player_id);
          claimSeat = null;
          claimRevision = answer.link_revision || 0;
          // Bound by a pickup: an edit saved before this poll saw the binding
          // went only to the phone's profile, so it is pushed to the party now.
          if (!linkedSeen) {
            if (pushing) pushAgain = true;
            else if (!saveTimer && posted !== partyCopy) push();
          }
        }
        linkedSeen = true;
      } else {
        linkedSeen = false;
        if (answer.waiting) partyCopy = asked;
      }
      $("room-cancel").hidden = !answer.waiting;
      // The site bar's Join button serves this page too: this one stays hidden.
      $("qr-open").hidden = true;
      if (window.updateRoomNavigation) window.updateRoomNavigation(answer.linked === true);
    } catch { /* a failed poll changes nothing */ } finally {
      polling = false;
    }
  }

  // ---- Views ----
  function chooseView() {
    const wantsPlaylist = location.hash === "#session" && window.joviadRoomConnected === true;
    $("tab-playlist").hidden = !wantsPlaylist;
    $("tab-character").hidden = wantsPlaylist;
    if (wantsPlaylist) loadPlaylist();
  }
  function roomChanged(connected) {
    if (!connected) {
      if (!cloud && !claim && claimSeat === null) forgetClaim();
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
  let editing = false;
  // A read of the playlist in flight never holds up a tap or a drag: the
  // edit goes ahead and the read's answer, older than the edit, is dropped.
  let loading = false;
  let reloadWanted = false;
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

  async function loadPlaylist() {
    if (window.joviadRoomConnected !== true || editing || dragging) return;
    if (loading) { reloadWanted = true; return; }
    loading = true;
    const began = edits;
    const fresh = () => began === edits && !editing && !dragging;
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
    } finally {
      loading = false;
      if (reloadWanted) {
        reloadWanted = false;
        loadPlaylist();
      }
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
                                      disabled: editing || playing });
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
        row.append(el("button", { type: "button", class: "remove", text: "×", "aria-label": `Remove ${title} from playlist`,
                                  disabled: editing, onclick: () => edit({ from: i, remove: true }) }));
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
    if (event.button !== 0 || editing || dragging || handle.disabled) return;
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

  async function edit(change) {
    if (editing || dragging || !shown) return;
    editing = true;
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
    editing = false;
    focusRow = change.remove ? null : change.to;
    renderPlaylist();
    loadPlaylist();
  }

  // ---- Game dialog ----
  const STATUS_TEXT = { playing: "Playing now", next: "Up next", queued: "In the queue", autoplay: "Autoplay pick", played: "Played earlier tonight" };
  let settings = null;
  let settingsBusy = false;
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
    g.busy = true;
    renderDialog();
    try {
      const before = shown ? shown.playing : null;
      const answer = await store.playNext(g.game, true);
      starting = { game: g.game, title: g.title, before, playing: false, until: Date.now() + 10000 };
      const view = answer && answer.playlist ? answer : null;
      if (!view || view.next === g.game || view.playing === g.game) toast(`${g.title} starts as soon as it has loaded`);
      followStart(view);
      closeDialog();
      loadPlaylist();
    } catch (error) {
      toast(error.message);
      g.busy = false;
      if (openGame === g) renderDialog();
    }
  }
  async function queueOpen() {
    const g = openGame;
    if (!g || g.busy) return;
    g.busy = true;
    renderDialog();
    try {
      await store.queue(g.game);
      toast(`${g.title} is in the queue`);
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
    if (!g || settingsBusy) return;
    try {
      const answer = await store.settings(g.game);
      if (openGame !== g || settingsBusy) return;
      if (answer && answer.game && answer.game !== g.game) return;
      if (JSON.stringify(answer) === JSON.stringify(settings)) { if (!answer) renderSettings(); return; }
      settings = answer || null;
      renderSettings();
    } catch {
      if (openGame === g) renderSettings();
    }
  }
  async function changeSettings(values, action = "set") {
    const g = openGame;
    if (!settings || settingsBusy) return;
    settingsBusy = true;
    renderSettings();
    try {
      const answer = await store.applySettings(settings, values, action);
      if (openGame === g) settings = answer || settings;
    } catch (error) {
      toast(error.message);
    } finally {
      settingsBusy = false;
      if (openGame === g) { renderSettings(); readSettings(); }
    }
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
        row.append(el("input", { type: "checkbox", "aria-label": s.label, checked: s.value === true, disabled: settingsBusy,
                                 onchange: (e) => changeSettings({ [key]: e.target.checked }) }));
      } else if (s.kind === "number") {
        row.append(el("div", { class: "stepper" },
          el("button", { type: "button", class: "btn small", text: "−", "aria-label": `Less ${s.label}`, disabled: settingsBusy || s.value <= s.min,
                         onclick: () => changeSettings({ [key]: s.value - 1 }) }),
          el("span", { text: String(s.value) }),
          el("button", { type: "button", class: "btn small", text: "+", "aria-label": `More ${s.label}`, disabled: settingsBusy || s.value >= s.max,
                         onclick: () => changeSettings({ [key]: s.value + 1 }) })));
      } else {
        row.append(el("div", { class: "choices" }, ...(s.options || []).map((option) => el("button", {
          type: "button", class: "btn small", text: String(option), "aria-pressed": String(option === s.value), disabled: settingsBusy,
          onclick: () => { if (option !== s.value) changeSettings({ [key]: option }); },
        }))));
      }
      return row;
    });
    if (settings.can_undo && !settingsBusy) {
      rows.push(el("button", { type: "button", class: "btn small", text: "↶ Undo", onclick: () => changeSettings({}, "undo") }));
    }
    host.replaceChildren(...rows);
    hint.textContent = settingsBusy ? "Saving…" : "Everyone in the room shares these.";
  }
  function wireDialog() {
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

  // ---- Start-up ----
  function editorShown() { return !$("tab-character").hidden; }
  function wireEditor() {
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
  function takeAccountCopy() {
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
      skin = profile.skin_color.toLowerCase(); trySet("joviad_skin_color", skin); drawSwatches();
    }
  }

  async function start() {
    wireEditor();
    wireBackups();
    wireDialog();
    const nameField = $("player-name");
    if (cloud) takeAccountCopy();
    let saved = null;
    try { saved = JSON.parse(local.get("joviad_saved_profile") || "null"); } catch { saved = null; }
    nameField.value = local.get("joviad_player_name") || (saved && saved.username) || pick(NAMES);
    let savedFace = saved && saved.avatar ? decode(saved.avatar) : null;
    try {
      const profile = await store.loadProfile(profileId);
      if (profile) {
        nameField.value = local.get("joviad_player_name") || (saved && saved.username) || profile.username || pick(NAMES);
        if (typeof profile.skin_color === "string" && COLOUR.test(profile.skin_color)) {
          skin = profile.skin_color.toLowerCase(); trySet("joviad_skin_color", skin); drawSwatches();
        }
        if (profile.avatar) savedFace = decode(profile.avatar) || savedFace;
      }
    } catch { /* the phone's own copy stands */ }
    faces = readFaces();
    // Locally, choosing the face saves it; the cloud's copy saves nothing before start-up has finished.
    started = !cloud;
    if (!faces.length) {
      newFace(savedFace || randomFace(), "My face");
    } else {
      selectFace(faces.some((f) => f.id === local.get("joviad_current_artwork")) ? local.get("joviad_current_artwork") : faces[0].id);
    }
    if (window.updatePlayerNavigation) window.updatePlayerNavigation(nameField.value);
    if (cloud) {
      started = true;
      if (store.pending) status("Local changes need attention. Export before refreshing if another device edited your profile.", "#fbbf24");
      else status("Saved to your Tavelo account");
    }
    nameField.addEventListener("input", scheduleSave);
    $("name-edit").addEventListener("click", () => { nameField.focus(); nameField.select(); });
    $("name-random").addEventListener("click", () => { nameField.value = pick(NAMES); scheduleSave(); });

    document.addEventListener("joviad-room-left", forgetClaim);
    document.addEventListener("joviad-room-change", (event) => roomChanged(event.detail && event.detail.connected));
    document.addEventListener("joviad-page-change", (event) => { if (event.detail && event.detail.page === "studio") chooseView(); });
    window.addEventListener("hashchange", chooseView);
    chooseView();
    if (!cloud) {
      pollSession();
      setInterval(pollSession, 4000);
      window.addEventListener("online", resend);
    }
    setInterval(() => { if (!document.hidden && !$("tab-playlist").hidden) loadPlaylist(); }, 4000);
  }
  start();
})();
