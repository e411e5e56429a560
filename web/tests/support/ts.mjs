// Lets a unit test import the interface's TypeScript modules as they are written (extensionless
// imports, `.svelte.ts` runes modules too): `import './support/ts.mjs'` first, then
// `await import('../src/…')`. Run under `--conditions=browser` for Svelte's client runtime (its
// reactive collections and subscribers are inert on the server build node picks by default).
import { register } from 'node:module';

register('./ts-hooks.mjs', import.meta.url);
