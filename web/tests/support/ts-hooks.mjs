// Module hooks behind ts.mjs: an extensionless relative import finds its `.ts` file, a `.ts` file
// is transpiled (types dropped, nothing checked: `npm run check` does that) and a `.svelte.ts`
// file's runes are compiled as the bundle compiles them.
import { readFile, stat } from 'node:fs/promises';
import ts from 'typescript';
import { compileModule } from 'svelte/compiler';

const exists = async (url) => stat(new URL(url)).then((s) => s.isFile(), () => false);

export async function resolve(specifier, context, next) {
  const relative = specifier.startsWith('./') || specifier.startsWith('../');
  if (relative && context.parentURL?.endsWith('.ts') && !/\.[cm]?[jt]s$/.test(specifier)) {
    for (const ext of ['.ts', '/index.ts']) {
      const url = new URL(specifier + ext, context.parentURL).href;
      if (await exists(url)) return { url, shortCircuit: true };
    }
  }
  return next(specifier, context);
}

export async function load(url, context, next) {
  if (!url.startsWith('file:') || !url.endsWith('.ts')) return next(url, context);
  const source = await readFile(new URL(url), 'utf8');
  const { outputText } = ts.transpileModule(source, {
    fileName: url,
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022, verbatimModuleSyntax: false },
  });
  const path = new URL(url).pathname;
  const js = path.endsWith('.svelte.ts') ? compileModule(outputText, { filename: path, generate: 'client' }).js.code : outputText;
  return { format: 'module', source: js, shortCircuit: true };
}
