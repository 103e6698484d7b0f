// The viewer's modules must not import each other in a circle: reads every
// relative import of the TypeScript sources in a folder and prints each
// circle it finds. Exits 1 when there is one.
//
//   node import_circles.mjs SRC_DIR

import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
const modules = new Map();
for (const file of readdirSync(dir).filter((f) => f.endsWith('.ts'))) {
  const text = readFileSync(join(dir, file), 'utf8');
  const imports = [...text.matchAll(/^\s*import\s[^;]*?from\s+'\.\/([^']+)'/gms)].map((m) => m[1]);
  modules.set(file.replace(/\.ts$/, ''), imports);
}

const circles = [];
const done = new Set();
function visit(name, path) {
  const at = path.indexOf(name);
  if (at >= 0) {
    circles.push([...path.slice(at), name].join(' -> '));
    return;
  }
  if (done.has(name)) return;
  for (const next of modules.get(name) ?? []) visit(next, [...path, name]);
  done.add(name);
}
for (const name of [...modules.keys()].sort()) visit(name, []);

if (circles.length) {
  for (const c of circles) console.log(`import circle: ${c}`);
  process.exit(1);
}
console.log(`no import circle among ${modules.size} modules`);
