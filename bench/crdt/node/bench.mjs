// The tasks of ../crdt_bench.cpp on yjs and loro-crdt, with the same
// position generator, so their times and sizes can be set beside ours.
// crdt_bench runs it from the build, where npm installed the packages;
// `--json` prints the rows as one JSON array instead of a table.

import * as Y from 'yjs';
import { LoroDoc } from 'loro-crdt';

const N = 6000;

// 32-bit linear congruential generator, as in crdt_bench.cpp.
function lcg(seed) {
  let state = seed >>> 0;
  return {
    below(n) {
      state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
      return state % n;
    },
  };
}
const letter = (i) => String.fromCharCode(97 + (i % 26));

const yjs = {
  name: 'yjs',
  create(peer) {
    const doc = new Y.Doc();
    if (peer !== undefined) doc.clientID = peer;
    return doc;
  },
  text: (doc) => doc.getText('text'),
  insert: (text, pos, s) => text.insert(pos, s),
  length: (text) => text.length,
  str: (text) => text.toString(),
  setKey: (doc, k, v) => doc.getMap('map').set(k, v),
  commit() {},
  snapshot: (doc) => Y.encodeStateAsUpdate(doc),
  version: (doc) => Y.encodeStateVector(doc),
  updatesSince: (doc, v) => Y.encodeStateAsUpdate(doc, v),
  apply: (doc, bytes) => Y.applyUpdate(doc, bytes),
};

const loro = {
  name: 'loro',
  create(peer) {
    const doc = new LoroDoc();
    if (peer !== undefined) doc.setPeerId(BigInt(peer));
    return doc;
  },
  text: (doc) => doc.getText('text'),
  insert: (text, pos, s) => text.insert(pos, s),
  length: (text) => text.length,
  str: (text) => text.toString(),
  setKey: (doc, k, v) => doc.getMap('map').set(k, v),
  commit: (doc) => doc.commit(),
  snapshot: (doc) => doc.export({ mode: 'snapshot' }),
  version: (doc) => doc.oplogVersion(),
  updatesSince: (doc, v) => doc.export({ mode: 'update', from: v }),
  apply: (doc, bytes) => doc.import(bytes),
};

function insertRandom(lib, doc, seed) {
  const text = lib.text(doc);
  const rng = lcg(seed);
  for (let i = 0; i < N; i++) lib.insert(text, rng.below(lib.length(text) + 1), letter(i));
  lib.commit(doc);
}

const tasks = {
  AppendChars(lib) {
    const doc = lib.create();
    const text = lib.text(doc);
    for (let i = 0; i < N; i++) lib.insert(text, i, letter(i));
    lib.commit(doc);
    return doc;
  },
  InsertCharsAtRandomPositions(lib) {
    const doc = lib.create();
    insertRandom(lib, doc, 1);
    return doc;
  },
  TwoPeersConflictingEditsMerged(lib) {
    const a = lib.create(1);
    const b = lib.create(2);
    insertRandom(lib, a, 1);
    insertRandom(lib, b, 2);
    const toB = lib.updatesSince(a, lib.version(b));
    const toA = lib.updatesSince(b, lib.version(a));
    lib.apply(a, toA);
    lib.apply(b, toB);
    if (lib.str(lib.text(a)) !== lib.str(lib.text(b))) throw new Error('diverged');
    return a;
  },
  MapSets(lib) {
    const doc = lib.create();
    for (let i = 0; i < N; i++) lib.setKey(doc, 'key' + (i % 1000), i);
    lib.commit(doc);
    return doc;
  },
};

// Median of several timed runs after warm-up, in milliseconds.
function time(fn, runs = 15) {
  for (let i = 0; i < 3; i++) fn();
  const t = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    fn();
    t.push(performance.now() - start);
  }
  t.sort((x, y) => x - y);
  return t[Math.floor(t.length / 2)];
}

const rows = [];
for (const lib of [yjs, loro]) {
  for (const [name, task] of Object.entries(tasks)) {
    const ms = time(() => task(lib));
    const size = lib.snapshot(task(lib)).length;
    rows.push({ lib: lib.name, task: name, ms: ms.toFixed(3), doc_bytes: size });
  }
  const doc = lib.create();
  insertRandom(lib, doc, 1);
  const bytes = lib.snapshot(doc);
  rows.push({ lib: lib.name, task: 'EncodeRandomInsertDoc', ms: time(() => lib.snapshot(doc)).toFixed(3), doc_bytes: bytes.length });
  // A cold encode: one character typed since the last export.
  let typed = 0;
  const editAndEncode = () => {
    lib.insert(lib.text(doc), N / 2, letter(typed++));
    lib.commit(doc);
    return lib.snapshot(doc);
  };
  rows.push({ lib: lib.name, task: 'EditAndEncodeRandomInsertDoc', ms: time(editAndEncode).toFixed(3) });
  const parse = () => {
    const d = lib.create();
    lib.apply(d, bytes);
    return lib.str(lib.text(d));
  };
  rows.push({ lib: lib.name, task: 'ParseRandomInsertDoc', ms: time(parse).toFixed(3), doc_bytes: bytes.length });
  // Parsed into a document ready for an edit, and one character typed.
  const parseAndEdit = () => {
    const d = lib.create();
    lib.apply(d, bytes);
    lib.insert(lib.text(d), N / 2, 'x');
    lib.commit(d);
    return d;
  };
  rows.push({ lib: lib.name, task: 'ParseAndEditRandomInsertDoc', ms: time(parseAndEdit).toFixed(3) });
}
if (process.argv.includes('--json')) {
  console.log(JSON.stringify(rows.map((r) => ({ ...r, ms: Number(r.ms) }))));
} else {
  console.table(rows);
}
