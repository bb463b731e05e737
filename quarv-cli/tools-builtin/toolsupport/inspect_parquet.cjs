// Prints what independent readers see in a Parquet file, as one JSON object:
// the footer (hyparquet), the "ARROW:schema" entry decoded by apache-arrow
// (base64, then the Schema message followed by an end-of-stream marker) and
// the rows (hyparquet; 64-bit integers as decimal texts; ZSTD pages through
// the zstd program).
const fs = require('fs');
const path = require('path');
const arrow = require('apache-arrow');
const childProcess = require('child_process');

function findProgram(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) {
      // not here
    }
  }
  return null;
}

async function main() {
  const file = process.argv[2];
  const hyparquet = await import(path.join(process.env.NODE_PATH, 'hyparquet', 'src', 'index.js'));
  const bytes = fs.readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const meta = hyparquet.parquetMetadata(buffer);
  const out = {
    kv: (meta.key_value_metadata || []).map((e) => [e.key, e.value]),
    row_groups: meta.row_groups.map((g) => Number(g.num_rows)),
    columns: meta.schema.slice(1).map((s) => ({
      name: s.name,
      type: s.type,
      repetition: s.repetition_type,
      converted: s.converted_type || null,
      logical: s.logical_type ? JSON.parse(JSON.stringify(s.logical_type, (k, v) => typeof v === 'bigint' ? String(v) : v)) : null,
    })),
    codecs: meta.row_groups.length ? meta.row_groups[0].columns.map((c) => c.meta_data.codec) : [],
  };
  const entry = out.kv.find(([k]) => k === 'ARROW:schema');
  if (entry) {
    const message = Buffer.from(entry[1], 'base64');
    const eos = Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]);
    const reader = arrow.RecordBatchReader.from(Buffer.concat([message, eos]));
    reader.open();
    out.arrow = {
      fields: reader.schema.fields.map((f) => ({ name: f.name, type: String(f.type), nullable: f.nullable })),
      metadata: [...reader.schema.metadata.entries()],
    };
  }
  // hyparquet decodes SNAPPY and uncompressed pages itself; ZSTD pages it
  // hands to the zstd program, when there is one.
  const compressors = {};
  const zstd = findProgram('zstd');
  if (zstd) {
    compressors.ZSTD = (input) =>
      new Uint8Array(childProcess.execFileSync(zstd, ['-d', '-c', '-q'], { input: Buffer.from(input) }));
  }
  if (out.codecs.every((c) => c === 'SNAPPY' || c === 'UNCOMPRESSED' || compressors[c])) {
    const rows = await hyparquet.parquetReadObjects({ file: buffer, compressors });
    out.rows = JSON.parse(JSON.stringify(rows, (k, v) => (typeof v === 'bigint' ? String(v) : v)));
  }
  process.stdout.write(JSON.stringify(out));
}
main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
