// What every part of the phone's player uses: the page's elements, the
// storage layer that storage.js set up, toasts and small helpers.
export const $ = (id) => document.getElementById(id);
export const store = window.joviadStorage;
export const local = store.local;
export const cloud = store.cloud;
export const toast = (text) => (window.showToast ? window.showToast(text) : undefined);
export const el = (tag, props = {}, ...children) => {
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
export const pick = (list) => list[Math.floor(Math.random() * list.length)];
export const base36 = (n) => Array.from({ length: n }, () => Math.floor(Math.random() * 36).toString(36)).join("");
// Keeps a value in the phone's storage; false when the browser refuses it.
export function trySet(key, value) { try { local.set(key, value); return true; } catch { return false; } }
