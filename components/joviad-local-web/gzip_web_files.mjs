// Compresses the web server's text files once, at build time, for browsers
// that take gzip: each <file> is written gzip-compressed (level 9, no name
// and no time in its header, so a build gives the same bytes every time) to
// <out folder>/<its file name>.
//
// usage: node gzip_web_files.mjs <out folder> <file>...
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { constants, gzipSync } from "node:zlib";

const [out, ...files] = process.argv.slice(2);
if (!out || !files.length) {
  console.error("usage: node gzip_web_files.mjs <out folder> <file>...");
  process.exit(2);
}
mkdirSync(out, { recursive: true });
for (const file of files) {
  writeFileSync(join(out, basename(file)), gzipSync(readFileSync(file), { level: constants.Z_BEST_COMPRESSION }));
}
