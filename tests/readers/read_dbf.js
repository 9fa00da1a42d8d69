// Reads a dBASE file with dbffile in strict mode and prints its fields and
// records as JSON: {"fields": [[name, type, size, decimals], ...],
// "records": [[value, ...], ...]}.  Dates as YYYY-MM-DD, numbers as numbers.
// Exits 1 with dbffile's message when it refuses the file.
'use strict';
const { DBFFile } = require('dbffile');

async function main(path) {
  const dbf = await DBFFile.open(path, { readMode: 'strict', encoding: 'utf-8' });
  const records = await dbf.readRecords(dbf.recordCount + 1);
  const day = (d) => `${String(d.getFullYear()).padStart(4, '0')}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const out = {
    fields: dbf.fields.map((f) => [f.name, f.type, f.size, f.decimalPlaces]),
    records: records.map((r) => dbf.fields.map((f) => (r[f.name] instanceof Date ? day(r[f.name]) : r[f.name]))),
  };
  process.stdout.write(JSON.stringify(out));
}

main(process.argv[2]).catch((error) => {
  process.stderr.write(String(error && error.message ? error.message : error) + '\n');
  process.exit(1);
});
