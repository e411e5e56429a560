// Everything the interface shows from outside (names, paths, URLs, headers, log lines,
// server messages) must reach the page as text. This refuses the ways of building HTML from
// strings in our sources: {@html}, innerHTML, outerHTML, insertAdjacentHTML, document.write,
// DOMParser/createContextualFragment and string code (eval, new Function).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

// The folder checked: web/, or the one given (the tests give fixtures).
const root = process.argv[2] ?? new URL('..', import.meta.url).pathname;
const banned = [
  [/\{@html\b/, '{@html}'],
  [/\binnerHTML\b/, 'innerHTML'],
  [/\bouterHTML\b/, 'outerHTML'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML'],
  [/\bdocument\s*\.\s*write(ln)?\b/, 'document.write'],
  [/\bcreateContextualFragment\b/, 'createContextualFragment'],
  [/\bnew\s+DOMParser\b/, 'DOMParser'],
  [/\bsrcdoc\b/, 'srcdoc'],
  [/(^|[^.\w])eval\s*\(/, 'eval'],
  [/\bnew\s+Function\s*\(/, 'new Function'],
];

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) yield* files(p);
    else if (/\.(svelte|ts|js|mjs|html)$/.test(name) && !name.endsWith('.d.ts')) yield p;
  }
}

let bad = 0;
for (const dir of ['src', 'public']) {
  if (!existsSync(join(root, dir))) continue;
  for (const file of files(join(root, dir))) {
    const lines = readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      for (const [re, what] of banned) {
        if (re.test(line)) {
          console.error(`${relative(root, file)}:${i + 1}: ${what} builds markup or code from a string; show text instead`);
          bad++;
        }
      }
    });
  }
}
// index.html: no inline script (the CSP allows none).
const html = readFileSync(join(root, 'index.html'), 'utf8');
for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (m[2].trim() || !/\bsrc=/.test(m[1])) {
    console.error('index.html: an inline script would be refused by the Content-Security-Policy');
    bad++;
  }
}
if (/\son[a-z]+\s*=/.test(html)) {
  console.error('index.html: an inline event handler would be refused by the Content-Security-Policy');
  bad++;
}
if (bad) process.exit(1);
