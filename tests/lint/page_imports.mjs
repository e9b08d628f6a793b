// The page's modules import one another without a circle: each part can be
// read, and changed, knowing only what it imports.
import fs from 'node:fs';
import path from 'node:path';

const folder = process.argv[2];
const imports = new Map();
for (const name of fs.readdirSync(folder).filter((file) => file.endsWith('.js'))) {
  const source = fs.readFileSync(path.join(folder, name), 'utf8');
  const found = [...source.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+'\.\/([^']+)'/gms)].map((m) => m[1]);
  imports.set(name, found);
}

// Depth first; a module met again while still on the path closes a circle.
const circles = [];
const done = new Set();
function visit(name, trail) {
  if (trail.includes(name)) {
    circles.push([...trail.slice(trail.indexOf(name)), name].join(' → '));
    return;
  }
  if (done.has(name) || !imports.has(name)) return;
  for (const next of imports.get(name)) visit(next, [...trail, name]);
  done.add(name);
}
for (const name of imports.keys()) visit(name, []);

if (circles.length > 0) {
  console.error(`static/ imports in a circle:\n${circles.join('\n')}`);
  process.exit(1);
}
console.log(`${imports.size} modules, no circle`);
