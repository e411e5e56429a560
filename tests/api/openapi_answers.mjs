#!/usr/bin/env node
// Checks real answers of the API against the response schemas of its OpenAPI document.
//
//   node tests/api/openapi_answers.mjs [--lenient] <openapi.yaml> [answers.jsonl]
//
// Each line of the answers (standard input when no file is named) is one JSON object:
//   {"method": "GET", "path": "/api/v1/tasks?limit=5", "status": 200, "body": {...}}
// path may carry the server's base (/api/v1) and a query; body is the decoded JSON answer, null for
// an answer without a body. Each
// answer is matched to its operation (method and path template) and response (the exact status,
// then 2XX/4XX/5XX, then default), and its body validated against that response's
// application/json schema with ajv (JSON Schema 2020-12, formats checked). Unless --lenient, an
// object schema that lists properties and says nothing of others is closed: an answer member the
// document does not name is a failure too, which is how a schema that drifted from its route shows.
//
// Prints "ok   METHOD path status" or "FAIL METHOD path status: reasons" per answer; exits 0 when
// every answer validates, 1 when one does not, 2 on a usage error. ajv, ajv-formats and yaml are
// taken from the tools folder of scripts/setup (DOVRIK_TOOLS, ~/.cache/dovrik/tools unless set),
// else from the working folder's node_modules.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';

function load(name) {
  const tools = process.env.DOVRIK_TOOLS || path.join(os.homedir(), '.cache/dovrik/tools');
  for (const base of [path.join(tools, 'node_modules'), path.join(process.cwd(), 'node_modules')]) {
    try {
      return createRequire(path.join(base, 'resolver.js'))(name);
    } catch {
      // the next place
    }
  }
  throw new Error(`${name} is not installed (scripts/setup installs it into the tools folder)`);
}

function usage(message) {
  console.error(`openapi_answers: ${message}`);
  console.error('usage: openapi_answers.mjs [--lenient] <openapi.yaml> [answers.jsonl]');
  process.exit(2);
}

const args = process.argv.slice(2);
const lenient = args[0] === '--lenient';
if (lenient) args.shift();
if (args.length < 1 || args.length > 2) usage('one document and at most one answers file');

let Ajv2020, addFormats, YAML;
try {
  Ajv2020 = load('ajv/dist/2020').default;
  addFormats = load('ajv-formats').default;
  YAML = load('yaml');
} catch (e) {
  usage(e.message);
}

const doc = YAML.parse(fs.readFileSync(args[0], 'utf8'));
const answers = fs.readFileSync(args[1] ?? 0, 'utf8').split('\n').filter((l) => l.trim() !== '');

// Members of the components that stand inside an allOf are completed by their neighbours: only
// the allOf itself is closed.
const partOfAllOf = new Set();
(function findParts(node) {
  if (Array.isArray(node)) return node.forEach(findParts);
  if (!node || typeof node !== 'object') return;
  for (const part of node.allOf ?? []) if (part.$ref) partOfAllOf.add(part.$ref);
  Object.values(node).forEach(findParts);
})(doc);

const kAllOfPart = Symbol('part of an allOf');
function close(node, ref) {
  if (Array.isArray(node)) return node.forEach((n) => close(n));
  if (!node || typeof node !== 'object') return;
  const open = 'additionalProperties' in node || 'unevaluatedProperties' in node;
  const part = ref === kAllOfPart || partOfAllOf.has(ref);
  if (!open && !part && (node.properties || node.allOf)) {
    node.unevaluatedProperties = false;
  }
  for (const [key, value] of Object.entries(node)) {
    if (key === 'allOf') value.forEach((part) => part.$ref || close(part, kAllOfPart));
    else close(value);
  }
}
if (!lenient) {
  for (const [name, schema] of Object.entries(doc.components?.schemas ?? {})) {
    close(schema, `#/components/schemas/${name}`);
  }
  close(doc.paths);
  close(doc.components?.responses);
}

// The whole document is one schema to ajv, so that every "#/components/..." inside it resolves.
const ajv = new Ajv2020({strict: false, allErrors: true, validateSchema: false});
addFormats(ajv);
ajv.addSchema(doc, 'openapi.json');
const pointer = (...keys) => '#/' + keys.map((k) => encodeURIComponent(String(k).replaceAll('~', '~0').replaceAll('/', '~1'))).join('/');
function at(ref) {
  return ref.slice(2).split('/').reduce((node, key) => node?.[decodeURIComponent(key).replaceAll('~1', '/').replaceAll('~0', '~')], doc);
}
// A response object and where it is, through its $ref.
function resolved(ref) {
  let node = at(ref);
  while (node?.$ref) {
    ref = node.$ref.split('/').map((k, i) => (i === 0 ? k : encodeURIComponent(k))).join('/');
    node = at(ref);
  }
  return node && {node, ref};
}

const base = new URL((doc.servers?.[0]?.url ?? '/').replace(/\{[^}]*\}/g, '0'), 'http://x').pathname.replace(/\/$/, '');
const operations = Object.entries(doc.paths ?? {}).map(([template, item]) => ({
  template,
  item,
  pattern: new RegExp('^' + template.replace(/[.*+?^$()|[\]\\]/g, '\\$&').replace(/\\?\{[^}]+\\?\}/g, '[^/]+') + '$'),
}));

const compiled = new Map();
let failed = 0;
for (const line of answers) {
  let answer;
  try {
    answer = JSON.parse(line);
  } catch (e) {
    usage(`an answers line is not JSON: ${e.message}`);
  }
  const {method = 'GET', status, body} = answer;
  const label = `${method} ${answer.path} ${status}`;
  let route = String(answer.path).split('?')[0];
  if (base && route.startsWith(base)) route = route.slice(base.length) || '/';
  const problems = [];
  const operation = operations.find((o) => o.pattern.test(route) && o.item[method.toLowerCase()]);
  const responses = operation?.item[method.toLowerCase()].responses ?? {};
  const code = [String(status), `${String(status)[0]}XX`, 'default'].find((c) => c in responses);
  const response = code && resolved(pointer('paths', operation.template, method.toLowerCase(), 'responses', code));
  const schema = response?.node.content?.['application/json']?.schema;
  if (!operation) problems.push(`no operation ${method} ${route} in the document`);
  else if (!response) problems.push(`the document lists no answer ${status}`);
  else if (!schema && body != null) problems.push(`the document gives answer ${status} no JSON body`);
  else if (!schema) {
    // documented without a body, and none came
  }
  else {
    const ref = `${response.ref}/content/application~1json/schema`;
    if (!compiled.has(ref)) compiled.set(ref, ajv.compile({$ref: `openapi.json${ref}`}));
    const validate = compiled.get(ref);
    if (!validate(body)) {
      for (const e of validate.errors) {
        const where = e.instancePath || '(the answer)';
        if (e.keyword === 'unevaluatedProperties') problems.push(`${where}: member "${e.params.unevaluatedProperty}" is not in the document`);
        else problems.push(`${where}: ${e.message}`);
      }
    }
  }
  if (problems.length) {
    failed++;
    console.log(`FAIL ${label}: ${[...new Set(problems)].join('; ')}`);
  } else {
    console.log(`ok   ${label}`);
  }
}
process.exit(failed ? 1 : 0);
