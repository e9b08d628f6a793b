// The page's modules import one another without a circle, and no view imports
// another: each part can be read, and changed, knowing only what it imports.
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

// The views each draw one part of the page from the state; they tell one
// another what changed through it, never by importing one another. A view
// named NAME-PART.js is a part of the view NAME.
const VIEWS = ['busy', 'credentials', 'progress', 'transcript', 'transfer', 'queue', 'history', 'drop'];
const viewOf = (name) => VIEWS.find((view) => name === `${view}.js` || name.startsWith(`${view}-`));
const crossings = [];
for (const [name, found] of imports) {
  const view = viewOf(name);
  if (!view) continue;
  for (const next of found) {
    const other = viewOf(next);
    if (other && other !== view) crossings.push(`${name} → ${next}`);
  }
}

if (circles.length > 0 || crossings.length > 0) {
  if (circles.length > 0) console.error(`static/ imports in a circle:\n${circles.join('\n')}`);
  if (crossings.length > 0) console.error(`a view imports another view:\n${crossings.join('\n')}`);
  process.exit(1);
}
console.log(`${imports.size} modules, no circle, no view importing another`);
