// Writes the .proto files of the named Foxglove schemas, and of every schema
// they import, from the pinned @foxglove/schemas package, into OUT/foxglove/.
// The list must name every file that comes out (the build knows its files
// before it runs): a schema the package imports that is not named fails.
//
//   node make_protos.mjs OUT Name...
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(import.meta.url);
const { foxgloveMessageSchemas, foxgloveEnumSchemas, generateProto } = require("@foxglove/schemas/internal");

const [out, ...names] = process.argv.slice(2);
if (!out || names.length === 0) {
  console.error("usage: node make_protos.mjs OUT Name...");
  process.exit(2);
}
const folder = path.join(out, "foxglove");
fs.mkdirSync(folder, { recursive: true });
const listed = new Set(names);
const missing = new Set();
for (const name of names) {
  const schema = foxgloveMessageSchemas[name];
  if (!schema) {
    console.error(`make_protos: @foxglove/schemas has no schema ${name}`);
    process.exit(1);
  }
  const enums = Object.values(foxgloveEnumSchemas).filter((e) => e.parentSchemaName === name);
  const text = generateProto(schema, enums);
  for (const [, imported] of text.matchAll(/^import "foxglove\/(\w+)\.proto";$/gm)) {
    if (!listed.has(imported)) missing.add(imported);
  }
  const file = path.join(folder, `${name}.proto`);
  // Unchanged files keep their time, so what is built from them is not.
  if (!fs.existsSync(file) || fs.readFileSync(file, "utf8") !== text) fs.writeFileSync(file, text);
}
if (missing.size > 0) {
  console.error(`make_protos: the schemas also import ${[...missing].join(", ")}; list them too`);
  process.exit(1);
}
