import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// Svelte 5.5x marks class: directives and {@const} as deprecated in favour of newer forms; they
// still compile to the same code, so those two notices are not treated as faults.
const kTolerated = new Set(['class_directive_deprecated', 'const_tag_deprecated']);

export default {
  preprocess: vitePreprocess(),
  compilerOptions: { runes: true },
  warningFilter: (w) => !kTolerated.has(w.code),
};
