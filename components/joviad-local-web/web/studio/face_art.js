// The faces: the 48 × 48 grid, its wire string, the colours offered, and
// random dressed faces built from presets.
import { pick } from "./page.js";

export const SIDE = 48;
export const CELLS = SIDE * SIDE;
export const HEAD = { x: 24, y: 28, r: 12 };
const LEGACY_CLEAR = "#0f172a";
export const PALETTE = ["#ff5555", "#ffaa00", "#ffff55", "#55ff55", "#55ffff", "#5555ff", "#ff55ff", "#ffffff",
                 "#c0c0c0", "#808080", "#404040", "#000000", "#8b4513", "#ffc0cb", "#7ddf64", "#c792ea"];
export const SKINS = ["#f5e9be", "#f2cfad", "#dfa67f", "#bc805b", "#925c3b", "#633d2b", "#ffb7c5", "#8dcdaa", "#9ebfee", "#bba2d9"];
export const CLOTHES = ["#ff5555", "#ff8f3f", "#ffc94a", "#7ddf64", "#3fd0c9", "#55a0ff", "#8b7bff", "#c792ea", "#ff7ab8",
                 "#b0764a", "#9aa5b1", "#4a5568"];
export const emptyGrid = () => new Array(CELLS).fill(null);
export const COLOUR = /^#[0-9a-fA-F]{6}$/;

// Places a w × h face on the 48 × 48 grid; old 32- and 16-wide faces keep their place.
export function normalise(cells, w, h) {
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
export const encode = (grid) => JSON.stringify({ v: 1, w: SIDE, h: SIDE, px: grid });
export function decode(text) {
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
export function randomFace() {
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
