// Builds the web server's generated files into one folder:
//   studio.html               the phone's page, web/studio.html
//   shell.js                  the preact, hooks and htm runtime from npm, then web/site_shell.js
//   studio.js                 the phone's player: web/studio/main.js with the modules it imports
//   qr-scanner.js             the QR dialog: web/qr-scanner.js with the modules it imports
//   favicon.ico               the product icon at 16, 24, 32, 48 and 64 px as 32-bit bitmaps, 256 px as PNG
//   apple-touch-icon.png      the product icon at 180 × 180
//   characters/<theme>.png    the character sprite sheets, drawn here as SVG
// The drawings are rasterised by rsvg-convert; its PNGs are read back with
// node's zlib for the icon's bitmaps. In the page and the scripts every
// "@PUBLIC_SITE@" (web/public_site.js holds the scripts' one) is written as
// the public site the program's header names.
//
// usage: node make_web_assets.mjs <web folder> <node_modules folder> <out folder> <public_origin.hpp>
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { inflateSync } from "node:zlib";
import { readPublicOrigin, withPublicSite } from "./public_origin.mjs";
import { bundle } from "./web_modules.mjs";

const [web, modules, out, originHeader] = process.argv.slice(2);
if (!originHeader) {
  console.error("usage: node make_web_assets.mjs <web folder> <node_modules folder> <out folder> <public_origin.hpp>");
  process.exit(2);
}
mkdirSync(join(out, "characters"), { recursive: true });
const origin = readPublicOrigin(originHeader);
const writeText = (name, text) => writeFileSync(join(out, name), withPublicSite(text, origin));

// ---- studio.html ----
writeText("studio.html", readFileSync(join(web, "studio.html"), "utf8"));

// ---- shell.js ----
const runtime = ["preact/dist/preact.min.umd.js", "preact/hooks/dist/hooks.umd.js", "htm/dist/htm.umd.js"]
  .map((file) => readFileSync(join(modules, file), "utf8").replace(/\n\/\/# sourceMappingURL=.*\s*$/, "\n"));
writeText("shell.js", [...runtime, bundle(join(web, "site_shell.js"))].join("\n"));

// ---- studio.js and qr-scanner.js ----
writeText("studio.js", bundle(join(web, "studio", "main.js")));
writeText("qr-scanner.js", bundle(join(web, "qr-scanner.js")));

// ---- PNG ----
const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// Reads an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes) into its pixels.
function readPng(bytes) {
  if (!bytes.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG");
  let pos = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (pos < bytes.length) {
    const length = bytes.readUInt32BE(pos);
    const type = bytes.toString("ascii", pos + 4, pos + 8);
    const data = bytes.subarray(pos + 8, pos + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 6 || data[12] !== 0) throw new Error("expected an 8-bit RGBA PNG");
    } else if (type === "IDAT") {
      idat.push(data);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, pixels };
}

function render(svg, width, height) {
  return execFileSync("rsvg-convert", ["-w", String(width), "-h", String(height), "-f", "png"],
                      { input: svg, maxBuffer: 64 << 20 });
}

// ---- Icons ----
const icon = readFileSync(join(web, "icon.svg"), "utf8");
function bitmapEntry(size) {
  const { pixels } = readPng(render(icon, size, size));
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8);  // colour rows and mask rows
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(size * size * 4, 20);
  const colour = Buffer.alloc(size * size * 4);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4;
      const to = ((size - 1 - y) * size + x) * 4;  // bottom-up, BGRA
      colour[to] = pixels[from + 2];
      colour[to + 1] = pixels[from + 1];
      colour[to + 2] = pixels[from];
      colour[to + 3] = pixels[from + 3];
    }
  }
  const maskStride = Math.ceil(size / 32) * 4;
  return Buffer.concat([header, colour, Buffer.alloc(maskStride * size)]);
}
const entries = [16, 24, 32, 48, 64].map((size) => ({ size, data: bitmapEntry(size) }));
entries.push({ size: 256, data: render(icon, 256, 256) });
const directory = Buffer.alloc(6 + 16 * entries.length);
directory.writeUInt16LE(1, 2);
directory.writeUInt16LE(entries.length, 4);
let offset = directory.length;
entries.forEach(({ size, data }, i) => {
  const at = 6 + 16 * i;
  directory[at] = size >= 256 ? 0 : size;
  directory[at + 1] = size >= 256 ? 0 : size;
  directory.writeUInt16LE(1, at + 4);
  directory.writeUInt16LE(32, at + 6);
  directory.writeUInt32LE(data.length, at + 8);
  directory.writeUInt32LE(offset, at + 12);
  offset += data.length;
});
writeFileSync(join(out, "favicon.ico"), Buffer.concat([directory, ...entries.map((e) => e.data)]));
writeFileSync(join(out, "apple-touch-icon.png"), render(icon, 180, 180));

// ---- Character sprite sheets ----
// A cell is 96 × 80. The body stands with its head centred at (51, 32); the
// phone app clears the head area and draws the player's own head and face.
// Skin is drawn in warm light tones and clothes in greys, so that the app and
// the games can tint both.
const SKIN = "#f5dcb4";
const SKIN_DARK = "#e6c49a";
const POSES = ["idle", "walk", "run", "jump", "wave", "sit", "cheer"];

function figure(pose, frame, theme) {
  const swing = Math.sin((frame / 14) * Math.PI * 2);
  const bob = pose === "walk" || pose === "run" ? Math.round(Math.abs(swing) * (pose === "run" ? 3 : 1.5)) : 0;
  const lift = pose === "jump" ? Math.round(Math.sin((frame / 13) * Math.PI) * 8) : 0;
  const dy = -bob - lift;
  const legSwing = pose === "walk" ? swing * 5 : pose === "run" ? swing * 8 : 0;
  const armSwing = pose === "walk" ? -swing * 5 : pose === "run" ? -swing * 9 : 0;
  const parts = [];
  const rect = (x, y, w, h, fill) => parts.push(`<rect x="${x}" y="${y + dy}" width="${w}" height="${h}" fill="${fill}"/>`);
  const limb = (x1, y1, x2, y2, width, stroke) =>
    parts.push(`<line x1="${x1}" y1="${y1 + dy}" x2="${x2}" y2="${y2 + dy}" stroke="${stroke}" stroke-width="${width}" stroke-linecap="square"/>`);
  // Legs and shoes.
  if (pose === "sit") {
    limb(44, 64, 36, 66, 6, "#8a8a8a");
    limb(58, 64, 66, 66, 6, "#8a8a8a");
    rect(31, 64, 6, 8, "#505050");
    rect(65, 64, 6, 8, "#505050");
  } else {
    limb(46, 62, 46 - legSwing, 74, 6, "#8a8a8a");
    limb(56, 62, 56 + legSwing, 74, 6, "#8a8a8a");
    rect(42 - legSwing, 74, 8, 4, "#505050");
    rect(52 + legSwing, 74, 8, 4, "#505050");
  }
  // Arms: up for waving and cheering, swinging otherwise; hands in skin.
  const up = pose === "cheer" || (pose === "wave" && frame % 2 === 0);
  const waveOnly = pose === "wave";
  const leftHand = up && !waveOnly ? [30, 30] : [36 + armSwing, 62];
  const rightHand = up ? [72 + (waveOnly ? (frame % 4) - 2 : 0), 30] : [66 - armSwing, 62];
  limb(40, 48, leftHand[0], leftHand[1], 5, "#b0b0b0");
  limb(62, 48, rightHand[0], rightHand[1], 5, "#b0b0b0");
  rect(leftHand[0] - 3, leftHand[1] - 3, 6, 6, SKIN);
  rect(rightHand[0] - 3, rightHand[1] - 3, 6, 6, SKIN);
  // Torso with the theme's trim, neck, and a plain head that the app replaces.
  rect(38, 44, 26, 20, "#d8d8d8");
  rect(38, 58, 26, 4, "#9a9a9a");
  rect(48, 44, 6, 3, SKIN_DARK);
  parts.push(`<rect x="38" y="${50 + dy}" width="26" height="3" fill="${theme.trim}"/>`);
  parts.push(`<circle cx="51" cy="${32 + dy}" r="12" fill="${SKIN}"/>`);
  parts.push(`<rect x="45" y="${30 + dy}" width="2" height="3" fill="#1a1a1a"/><rect x="55" y="${30 + dy}" width="2" height="3" fill="#1a1a1a"/>`);
  return parts.join("");
}

function sheet(columns, rows, theme) {
  const cells = [];
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < columns; column++) {
      cells.push(`<g transform="translate(${column * 96} ${row * 80})">${theme.backdrop ? theme.backdrop(column, row) : ""}` +
                 `${figure(POSES[row], column, theme)}</g>`);
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${columns * 96}" height="${rows * 80}" shape-rendering="crispEdges">` +
         `${cells.join("")}</svg>`;
}

// Each theme's small prop under the figure's feet gives the sheets their own look.
const prop = (fill, width) => (column) => `<rect x="${48 - width / 2}" y="78" width="${width + (column % 3)}" height="2" fill="${fill}"/>`;
const THEMES = {
  azure: { trim: "#3f8cff", backdrop: prop("#2b5fb8", 30) },
  parlour: { trim: "#b0413e", backdrop: prop("#6b3926", 34) },
  campus: { trim: "#36a69a", backdrop: prop("#2d6e4f", 28) },
  lagoon: { trim: "#20b2aa", backdrop: prop("#1b6f8a", 32) },
};
for (const [name, theme] of Object.entries(THEMES)) {
  writeFileSync(join(out, "characters", `${name}.png`), render(sheet(14, 7, theme), 1344, 560));
}
// The plain body sheet: one row of seven idle frames, no props.
const hearth = { trim: "#c8c8c8" };
const hearthSvg = `<svg xmlns="http://www.w3.org/2000/svg" width="672" height="80" shape-rendering="crispEdges">` +
  Array.from({ length: 7 }, (_, column) => `<g transform="translate(${column * 96} 0)">${figure("idle", column * 2, hearth)}</g>`).join("") +
  `</svg>`;
writeFileSync(join(out, "characters", "hearth.png"), render(hearthSvg, 672, 80));
