import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// Svelte 5.5x marks class: directives and {@const} as deprecated in favour of newer forms; they
// still compile to the same code, so those two notices are not treated as faults.
const kTolerated = new Set(['class_directive_deprecated', 'const_tag_deprecated']);

// A component's scoping class stands on every element it styles, in its chunk and its stylesheet:
// four characters of its stylesheet's hash in place of Svelte's "svelte-" and six or seven. Two
// stylesheets alike may share one (their rules are the same); two that differ and meet fail the
// build instead of mixing their styles.
const scopes = new Map();
function cssHash({ hash, css, filename }) {
  const name = 's' + hash(css).slice(0, 4);
  const other = scopes.get(name);
  if (other !== undefined && other.css !== css) throw new Error(`${filename} and ${other.filename} both scope their styles as ${name}`);
  scopes.set(name, { css, filename });
  return name;
}

export default {
  preprocess: vitePreprocess(),
  compilerOptions: { runes: true, cssHash },
  warningFilter: (w) => !kTolerated.has(w.code),
};
