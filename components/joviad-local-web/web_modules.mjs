// Joins the page's ES modules into one classic script, so the server keeps
// serving each page script as one file. Each module runs once, in import
// order, in a function of its own (its names stay its own); its exports are
// handed to the modules that import them.
//
// The modules keep to the part of the module syntax this needs, and any other
// form stops the build:
//   import { a, b as c } from "./file.js";      named imports of relative files
//   export function f / async function f / class C / const x = ...
// An exported `let` is refused: an importer would keep the value it had when
// the module ran, not a live binding.
import { readFileSync } from "node:fs";
import { dirname, relative, resolve } from "node:path";

const IMPORT = /^import\s*\{([^}]*)\}\s*from\s*"(\.{1,2}\/[^"]+)";[ \t]*$/gm;
const EXPORT = /^export\s+(?:async\s+function\*?|function\*?|class|const)\s+([A-Za-z_$][\w$]*)/gm;

function refuse(file, text) {
  throw new Error(`${file}: ${text}`);
}

// The module's imports ({names: [[exported, local]], from}), its exported
// names and its body with the import lines and export keywords taken out.
function parse(file) {
  const source = readFileSync(file, "utf8");
  const imports = [];
  let body = source.replace(IMPORT, (_, list, from) => {
    const names = list.split(",").map((n) => n.trim()).filter(Boolean).map((name) => {
      const parts = name.split(/\s+as\s+/);
      return parts.length === 2 ? parts : [name, name];
    });
    imports.push({ names, from: resolve(dirname(file), from) });
    return "";
  });
  const exported = [...body.matchAll(EXPORT)].map((m) => m[1]);
  body = body.replace(EXPORT, (whole) => whole.replace(/^export\s+/, ""));
  const stray = body.match(/^\s*(import|export)\b.*$/m);
  if (stray) refuse(file, `unsupported module syntax: ${stray[0].trim()}`);
  return { imports, exported, body };
}

// One classic script that runs `entry` and every module it imports.
export function bundle(entry) {
  const root = dirname(resolve(entry));
  const order = [];
  const modules = new Map();
  const visiting = new Set();
  const visit = (file) => {
    if (modules.has(file)) return;
    if (visiting.has(file)) refuse(file, "imported in a cycle");
    visiting.add(file);
    const module = parse(file);
    for (const { from } of module.imports) visit(from);
    visiting.delete(file);
    module.name = `module_${order.length}`;
    modules.set(file, module);
    order.push(file);
  };
  visit(resolve(entry));
  const parts = order.map((file) => {
    const { name, imports, exported, body } = modules.get(file);
    const bindings = imports.map(({ names, from }) => {
      const source = modules.get(from);
      for (const [wanted] of names) {
        if (!source.exported.includes(wanted)) refuse(file, `${relative(root, from)} exports no ${wanted}`);
      }
      const list = names.map(([wanted, local]) => (wanted === local ? wanted : `${wanted}: ${local}`)).join(", ");
      return `const { ${list} } = ${source.name};\n`;
    }).join("");
    const result = file === resolve(entry) ? "" : `return { ${exported.join(", ")} };\n`;
    return `// module ${relative(root, file)}\nconst ${name} = (() => {\n"use strict";\n${bindings}${body.trim()}\n${result}})();\n`;
  });
  return `(() => {\n"use strict";\n${parts.join("")}})();\n`;
}
