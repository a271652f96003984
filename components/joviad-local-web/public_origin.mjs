// The product's public site for the build scripts: the program's own
// constant, kPublicOrigin, read from the header that holds it, so the
// pages, the page scripts and the program name one address.
import { readFileSync } from "node:fs";

export function readPublicOrigin(header) {
  const match = /kPublicOrigin = "([^"]+)"/.exec(readFileSync(header, "utf8"));
  if (!match) throw new Error(`${header} holds no kPublicOrigin`);
  return match[1];
}

// `text` with every "@PUBLIC_SITE@" written as the public site.
export function withPublicSite(text, origin) {
  return text.replaceAll("@PUBLIC_SITE@", origin);
}
