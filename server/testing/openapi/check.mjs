// Checks docs/openapi.yaml (run by api.openapi_test, from the build's openapi/ folder where
// scripts/test installs the packages of package.json):
//
//   node check.mjs <openapi.yaml> [--routes routes.json] [--answers answers.json]
//                  [--cover prefixes.json] [--untested untested.json]
//
// Always: the document reads as YAML 1.2 without an error or a warning, validates against the
// OpenAPI 3.1 schema, holds no member in a schema object that is no keyword of the schema
// dialect (a description cut at an unquoted comma in a flow mapping leaves the rest of it as
// such a member), every $ref resolves, and every operation's response schemas compile.
// --routes: a JSON list of the route table's patterns ("GET /v1/home", "/admin/api/" ...). Every
//   pattern with a method must be an operation of the document, and every operation of the
//   document a pattern of the table. Patterns without a method are prefixes and are not compared.
// --answers: a JSON list of {method, path, status, contentType, body}: each body must match the
//   schema the document gives that operation's answer with that status (or its "default").
// --cover: a JSON list of paths, each exact ("/") or a prefix when it ends with "*" ("/v1/*"):
//   every operation of the document whose path is one of them must have at least one answer in --answers, and every status it
//   documents (but "default") must be among its answers, unless --untested names it: a JSON object
//   from "METHOD /path" or "METHOD /path STATUS" to the reason it cannot be provoked here.
// Prints every problem found and exits 1 when there is one.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";
import YAML from "yaml";

const problems = [];
const args = process.argv.slice(2);
const docPath = args[0];
const option = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? null : JSON.parse(readFileSync(args[i + 1], "utf8"));
};
const methods = ["get", "put", "post", "delete", "patch", "head", "options"];

const text = readFileSync(docPath, "utf8");
// What a YAML 1.2 parser makes of it; the library says some things only as warnings (a tag it
// does not know, say), which another parser may read otherwise, so they are refused too.
const parsed = YAML.parseDocument(text, { strict: true, uniqueKeys: true, prettyErrors: true });
for (const e of [...parsed.errors, ...parsed.warnings]) problems.push(`${docPath}: ${e.message}`);
if (problems.length > 0) {
  console.log(problems.join("\n"));
  console.log(`${problems.length} problem(s) in ${docPath}`);
  process.exit(1);
}
const doc = parsed.toJS();
const validator = new Validator();
const result = await validator.validate(doc);
if (!result.valid) {
  problems.push(`${docPath} is not valid OpenAPI: ${JSON.stringify(result.errors, null, 2)}`);
} else if (!String(doc.openapi).startsWith("3.1")) {
  problems.push(`${docPath} declares OpenAPI ${doc.openapi}, not 3.1`);
}

// Every $ref in the document points at something.
const pointer = (ref) =>
  ref
    .slice(2)
    .split("/")
    .reduce((node, key) => (node == null ? undefined : node[key.replace(/~1/g, "/").replace(/~0/g, "~")]), doc);
const walkRefs = (node, where) => {
  if (Array.isArray(node)) return node.forEach((n, i) => walkRefs(n, `${where}/${i}`));
  if (node === null || typeof node !== "object") return;
  for (const [k, v] of Object.entries(node)) {
    if (k === "$ref" && typeof v === "string") {
      if (!v.startsWith("#/") || pointer(v) === undefined) problems.push(`${where}: $ref ${v} points at nothing`);
    } else {
      walkRefs(v, `${where}/${k}`);
    }
  }
};
walkRefs(doc, "#");

// Every schema object holds only keywords of the OpenAPI 3.1 dialect (JSON Schema 2020-12 and
// OpenAPI's own) or extensions ("x-..."). The OpenAPI schema above lets a schema object hold any
// member, as JSON Schema does, so a stray one passes it, and ajv ignores it.
const schemaKeywords = new Set([
  // core
  "$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary", "$comment", "$defs",
  // applicator and unevaluated
  "prefixItems", "items", "contains", "additionalProperties", "properties", "patternProperties",
  "dependentSchemas", "propertyNames", "if", "then", "else", "allOf", "anyOf", "oneOf", "not",
  "unevaluatedItems", "unevaluatedProperties",
  // validation
  "type", "const", "enum", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum",
  "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxContains", "minContains",
  "maxProperties", "minProperties", "required", "dependentRequired",
  // meta-data, format, content
  "title", "description", "default", "deprecated", "readOnly", "writeOnly", "examples", "format",
  "contentEncoding", "contentMediaType", "contentSchema",
  // OpenAPI's base vocabulary
  "discriminator", "xml", "externalDocs", "example",
]);
const schemaMaps = ["properties", "patternProperties", "dependentSchemas", "$defs"];
const schemaLists = ["prefixItems", "allOf", "anyOf", "oneOf"];
const schemaOne = ["items", "contains", "additionalProperties", "propertyNames", "if", "then", "else", "not",
  "unevaluatedItems", "unevaluatedProperties", "contentSchema"];
const checkSchema = (schema, where) => {
  if (schema === null || typeof schema !== "object" || Array.isArray(schema)) return;
  for (const [k, v] of Object.entries(schema)) {
    if (!schemaKeywords.has(k) && !k.startsWith("x-")) {
      problems.push(`${where}: ${JSON.stringify(k)} is no schema keyword`);
    } else if (schemaMaps.includes(k) && v && typeof v === "object") {
      for (const [name, sub] of Object.entries(v)) checkSchema(sub, `${where}/${k}/${name}`);
    } else if (schemaLists.includes(k) && Array.isArray(v)) {
      v.forEach((sub, i) => checkSchema(sub, `${where}/${k}/${i}`));
    } else if (schemaOne.includes(k)) {
      checkSchema(v, `${where}/${k}`);
    }
  }
};
// The schema objects are the members named "schema" (of parameters, headers and media types)
// and those of components/schemas; examples hold data, not the document's objects.
const findSchemas = (node, where) => {
  if (Array.isArray(node)) return node.forEach((n, i) => findSchemas(n, `${where}/${i}`));
  if (node === null || typeof node !== "object") return;
  for (const [k, v] of Object.entries(node)) {
    if (k === "example" || k === "examples") continue;
    if (k === "schema") checkSchema(v, `${where}/${k}`);
    else if (k === "schemas" && where === "#/components" && v && typeof v === "object") {
      for (const [name, sub] of Object.entries(v)) checkSchema(sub, `${where}/${k}/${name}`);
    } else findSchemas(v, `${where}/${k}`);
  }
};
findSchemas(doc, "#");

// The operations of the document, as "METHOD /path" with the route table's spelling.
const operations = new Map();
for (const [path, item] of Object.entries(doc.paths ?? {})) {
  for (const m of methods) {
    if (item[m]) operations.set(`${m.toUpperCase()} ${path}`, item[m]);
  }
}

// The table writes "GET /{$}" for exactly "/" and "/install/{$}" for exactly "/install/".
const asDocumented = (pattern) => pattern.replace(/\{\$\}$/, "");

const routes = option("--routes");
if (routes) {
  const table = new Set();
  const anyMethod = new Set();
  for (const pattern of routes) {
    const space = pattern.indexOf(" ");
    if (space < 0) {
      // A prefix for every method (the catch-alls of /v1/, /admin/api/ and the console at
      // /admin/): not required in the document, but a documented operation on exactly it is a
      // route of the table.
      anyMethod.add(pattern);
      continue;
    }
    const key = `${pattern.slice(0, space)} ${asDocumented(pattern.slice(space + 1))}`;
    table.add(key);
    if (!operations.has(key)) problems.push(`route ${pattern} is missing from ${docPath}`);
  }
  for (const [key, op] of operations) {
    const path = key.slice(key.indexOf(" ") + 1);
    if (!table.has(key) && !anyMethod.has(path)) {
      problems.push(`${docPath} documents ${key}, which is not in the route table`);
    }
  }
}

// Response schemas compile; answers are checked against them.
const ajv = new Ajv2020({ strict: false, allErrors: true, validateSchema: false });
addFormats(ajv);
ajv.addSchema(doc, "openapi.json");
const escape = (s) => s.replace(/~/g, "~0").replace(/\//g, "~1");
const compiled = new Map();
const schemaFor = (method, path, status) => {
  const op = doc.paths?.[path]?.[method];
  if (!op) return { error: `${method.toUpperCase()} ${path} is not documented` };
  const code = op.responses?.[String(status)] ? String(status) : op.responses?.default ? "default" : null;
  if (!code) return { error: `${method.toUpperCase()} ${path} documents no ${status} answer` };
  let response = op.responses[code];
  let base = `#/paths/${escape(path)}/${method}/responses/${code}`;
  while (response.$ref) {
    base = response.$ref;
    response = pointer(response.$ref);
  }
  return { base, response };
};
for (const [key, op] of operations) {
  const [method, path] = [key.slice(0, key.indexOf(" ")).toLowerCase(), key.slice(key.indexOf(" ") + 1)];
  for (const status of Object.keys(op.responses ?? {})) {
    const { base, response, error } = schemaFor(method, path, status);
    if (error) continue;
    for (const type of Object.keys(response.content ?? {})) {
      if (!type.includes("json") || !response.content[type].schema) continue;
      const ref = `openapi.json${base}/content/${escape(type)}/schema`;
      try {
        compiled.set(`${key} ${status} ${type}`, ajv.compile({ $ref: ref }));
      } catch (e) {
        problems.push(`${key} ${status}: its schema does not compile: ${e.message}`);
      }
    }
  }
}

const answers = option("--answers");
for (const a of answers ?? []) {
  const what = `${a.method.toUpperCase()} ${a.path} answering ${a.status}`;
  const { response, error } = schemaFor(a.method, a.path, a.status);
  if (error) {
    problems.push(`${what}: ${error}`);
    continue;
  }
  const type = (a.contentType || "").split(";")[0].trim();
  if (!response.content) {
    if (a.body !== "") problems.push(`${what}: the document gives no body, the answer has one`);
    continue;
  }
  if (!response.content[type]) {
    problems.push(`${what}: content type ${type} is not documented (${Object.keys(response.content)})`);
    continue;
  }
  const code = doc.paths[a.path][a.method].responses[String(a.status)] ? String(a.status) : "default";
  const validate = compiled.get(`${a.method.toUpperCase()} ${a.path} ${code} ${type}`);
  if (!validate) continue;
  let body;
  try {
    body = JSON.parse(a.body);
  } catch (e) {
    problems.push(`${what}: the body is not JSON: ${a.body.slice(0, 200)}`);
    continue;
  }
  if (!validate(body)) {
    problems.push(`${what}: ${ajv.errorsText(validate.errors)}\n  body: ${a.body.slice(0, 400)}`);
  }
}

// Every operation under the covered prefixes was answered, with each status it documents.
const cover = option("--cover");
const untested = option("--untested") ?? {};
if (cover) {
  const seen = new Map();
  for (const a of answers ?? []) {
    const key = `${a.method.toUpperCase()} ${a.path}`;
    if (!seen.has(key)) seen.set(key, new Set());
    seen.get(key).add(String(a.status));
  }
  for (const [key, op] of operations) {
    const path = key.slice(key.indexOf(" ") + 1);
    const covered = (p) => (p.endsWith("*") ? path.startsWith(p.slice(0, -1)) : path === p);
    if (!cover.some(covered)) continue;
    if (untested[key] !== undefined) continue;
    const statuses = seen.get(key);
    if (!statuses) {
      problems.push(`${key} has no answer checked against the document`);
      continue;
    }
    for (const status of Object.keys(op.responses ?? {})) {
      if (status === "default" || statuses.has(status) || untested[`${key} ${status}`] !== undefined) continue;
      problems.push(`${key} documents ${status}, which no checked answer gave`);
    }
  }
  for (const what of Object.keys(untested)) {
    const key = what.split(" ").slice(0, 2).join(" ");
    if (!operations.has(key)) problems.push(`--untested names ${what}, which is not documented`);
  }
}

if (problems.length > 0) {
  console.log(problems.join("\n"));
  console.log(`${problems.length} problem(s) in ${docPath}`);
  process.exit(1);
}
console.log(
  `${docPath}: valid OpenAPI ${doc.openapi}, ${operations.size} operations` +
    (routes ? `, the route table's ${routes.length} patterns covered` : "") +
    (answers ? `, ${answers.length} answers match their schemas` : "") +
    (cover ? `, every operation under ${cover.join(" ")} answered` : ""),
);
