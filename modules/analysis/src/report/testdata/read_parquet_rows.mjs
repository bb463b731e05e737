// Prints every row of a Parquet file as one JSON array per line, read with
// hyparquet (a reader that shares no code with the writer).
//   node read_parquet_rows.mjs <node_modules directory> <file.parquet>
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, file] = process.argv.slice(2);
const { parquetReadObjects } = await import(
  pathToFileURL(join(modules, 'hyparquet', 'src', 'index.js')).href);

const bytes = readFileSync(file);
const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
const rows = await parquetReadObjects({ file: buffer });
// Values as texts the way DuckDB prints them: integers in decimal, lists as
// "[a, b]", nulls as null.
const text = (value) => {
  if (value === null || value === undefined) return null;
  if (Array.isArray(value)) return '[' + value.map((v) => String(v)).join(', ') + ']';
  return String(value);
};
const names = rows.length > 0 ? Object.keys(rows[0]) : [];
process.stdout.write(JSON.stringify(names) + '\n');
for (const row of rows) {
  process.stdout.write(JSON.stringify(names.map((name) => text(row[name]))) + '\n');
}
