// Builds the developer documentation from docs/pages.md into one folder:
//   docs/<name>.html (index.html for the start page), llms.txt and llms-full.txt.
// A page starts with a line "@@ <name> | <title>"; its text is the Markdown
// that follows, of which headings, paragraphs, lists, fenced code, inline
// code, bold and links are turned into HTML.
//
// The pages are written as the local web server serves them: the body tag
// marked data-local="true" (the site shell's local mode) and every link into
// the developer portal, which the local server lacks, sent to the public
// site. So they are finished at build time and can be compressed then. The
// public site is the program's own constant, read from the header that
// holds it.
//
// usage: node make_docs.mjs <pages.md> <out folder> <public_origin.hpp>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { readPublicOrigin } from "./public_origin.mjs";

const [source, out, originHeader] = process.argv.slice(2);
if (!originHeader) {
  console.error("usage: node make_docs.mjs <pages.md> <out folder> <public_origin.hpp>");
  process.exit(2);
}
const PUBLIC_SITE = readPublicOrigin(originHeader);
const GROUPS = [
  ["Start here", ["", "share", "playbook", "engines", "lifecycle"]],
  ["Your engine", ["skiff", "love", "bevy", "rust", "godot", "unity", "unreal", "lobbies", "c", "other-engines"]],
  ["Integration", ["controllers", "faces", "phone-screens"]],
  ["Ship your game", ["performance", "testing", "publishing", "store-clip"]],
  ["Reference", ["settings", "protocol"]],
];
const ORDER = GROUPS.flatMap(([, names]) => names);

const pages = new Map();
let current = null;
for (const line of readFileSync(source, "utf8").split("\n")) {
  const head = /^@@ ([a-z-]*) \| (.+)$/.exec(line);
  if (head) {
    current = { name: head[1], title: head[2], lines: [] };
    pages.set(current.name, current);
  } else if (current) {
    current.lines.push(line);
  }
}
for (const name of ORDER) if (!pages.has(name)) throw new Error(`docs/pages.md has no page "${name}"`);
if (pages.size !== ORDER.length) throw new Error("docs/pages.md has a page the menu does not list");

const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
const slug = (text) => text.toLowerCase().replace(/`/g, "").replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
const href = (name) => (name ? `/docs/${name}` : "/docs");
function inline(text) {
  return escape(text)
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/\*\*([^*]+)\*\*/g, "<strong>$1</strong>")
    .replace(/\[([^\]]+)\]\(([^)\s]+)\)/g, '<a href="$2">$1</a>');
}

// The article's HTML and its headings (for "On this page").
function article(lines) {
  const html = [];
  const headings = [];
  let paragraph = [];
  let list = null;
  let code = null;
  const flush = () => {
    if (paragraph.length) html.push(`<p>${inline(paragraph.join(" "))}</p>`);
    paragraph = [];
    if (list) html.push(`<ul>${list.map((item) => `<li>${inline(item)}</li>`).join("")}</ul>`);
    list = null;
  };
  for (const line of lines) {
    if (code) {
      if (line.startsWith("```")) {
        html.push(`<div class="docs-code"><button type="button" class="docs-copy">Copy</button>` +
                  `<pre><code class="language-${code.lang || "text"}">${escape(code.lines.join("\n"))}</code></pre></div>`);
        code = null;
      } else {
        code.lines.push(line);
      }
      continue;
    }
    const heading = /^(#{2,3}) (.+)$/.exec(line);
    if (line.startsWith("```")) {
      flush();
      code = { lang: line.slice(3).trim(), lines: [] };
    } else if (line.startsWith("# ")) {
      flush();
    } else if (heading) {
      flush();
      const id = slug(heading[2]);
      headings.push({ id, text: heading[2], level: heading[1].length });
      html.push(`<h${heading[1].length} id="${id}">${inline(heading[2])}</h${heading[1].length}>`);
    } else if (line.startsWith("- ")) {
      if (paragraph.length) flush();
      (list ||= []).push(line.slice(2));
    } else if (line.startsWith("  ") && list) {
      list[list.length - 1] += ` ${line.trim()}`;
    } else if (!line.trim()) {
      flush();
    } else {
      if (list) flush();
      paragraph.push(line.trim());
    }
  }
  flush();
  return { html: html.join("\n"), headings };
}

function layout(page, index) {
  const { html, headings } = article(page.lines);
  const previous = index > 0 ? pages.get(ORDER[index - 1]) : null;
  const next = index + 1 < ORDER.length ? pages.get(ORDER[index + 1]) : null;
  const menu = GROUPS.map(([group, names]) => `<h2>${group}</h2><ul>${names.map((name) => {
    const current = name === page.name ? ' aria-current="page"' : "";
    return `<li><a href="${href(name)}"${current}>${escape(pages.get(name).title)}</a></li>`;
  }).join("")}</ul>`).join("\n");
  const toc = headings.map((h) => `<li class="toc-${h.level}"><a href="${href(page.name)}#${h.id}">${inline(h.text)}</a></li>`).join("");
  const source = page.name || "index";
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>${escape(page.title)} | Tavelo Docs</title>
<meta name="description" content="Tavelo integration guide: ${escape(page.title)}.">
<link rel="icon" href="/favicon.ico">
<link rel="stylesheet" href="/web/site.css">
<link rel="stylesheet" href="/web/docs.css">
<script defer src="/web/shell.js"></script>
<script defer src="/web/docs.js"></script>
</head>
<body>
<div id="site-shell"></div>
<main class="docs-page">
<a class="docs-skip" href="#docs-article">Skip to article</a>
<p class="docs-portal"><a href="/developers">Developer portal</a> <a href="/developers/games/new">Add your game</a></p>
<button type="button" class="docs-menu-toggle btn" aria-expanded="false" aria-controls="docs-sidebar">☰ Documentation</button>
<nav id="docs-sidebar" class="docs-sidebar" data-open="false" aria-label="Documentation">
${menu}
</nav>
<article id="docs-article" class="docs-article">
<p class="docs-eyebrow">TAVELO / DOCUMENTATION</p>
<h1>${escape(page.title)}</h1>
${html}
<footer class="docs-footer"><a href="/developers/docs/source/${source}.md">Edit this page</a><span>Built from repository sources</span></footer>
<nav class="docs-pager" aria-label="Pages">${previous ? `<a href="${href(previous.name)}">← ${escape(previous.title)}</a>` : "<span></span>"}${next ? `<a href="${href(next.name)}">${escape(next.title)} →</a>` : ""}</nav>
<p class="docs-copy-status" role="status"></p>
</article>
<aside class="docs-toc"><h2>On this page</h2><ul>${toc}</ul></aside>
</main>
</body>
</html>
`;
}

mkdirSync(join(out, "docs"), { recursive: true });
const served = (html) => html.replaceAll("<body>", '<body data-local="true">')
  .replaceAll('href="/developers', `href="${PUBLIC_SITE}/developers`);
ORDER.forEach((name, index) => writeFileSync(join(out, "docs", `${name || "index"}.html`), served(layout(pages.get(name), index))));

const summary = "Tavelo runs game nights on a television: one host program on a computer, controllers and phones " +
  "for the players, and games that connect to the host over a small JSON protocol. These pages show game makers " +
  "how to connect a game, test it against the host's contract and publish it.";
const index = ["# Tavelo developer docs", "", summary, "",
  `All pages in one file: ${PUBLIC_SITE}/docs/llms-full.txt`, "",
  ...GROUPS.flatMap(([group, names]) => [`## ${group}`, "",
    ...names.map((name) => `- [${pages.get(name).title}](${PUBLIC_SITE}${href(name)})`), ""])];
writeFileSync(join(out, "docs", "llms.txt"), index.join("\n"));
const full = ORDER.map((name) => {
  const page = pages.get(name);
  return [`# ${page.title}`, "", `Source: ${PUBLIC_SITE}${href(name)}`, "",
    ...page.lines.filter((line) => !line.startsWith("# "))].join("\n").trim();
});
writeFileSync(join(out, "docs", "llms-full.txt"), `# Tavelo developer docs\n\n${summary}\n\n${full.join("\n\n---\n\n")}\n`);
