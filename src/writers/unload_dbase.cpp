// A dBASE III table file: one field per column, one fixed-length record per
// row, then the end marker and the record count in the header.

#include <cstdint>
#include <cstring>

#include "db/query.h"
#include "dbf/dbf.h"
#include "run/run_settings.h"
#include "run/signal_error.h"
#include "writers/dbase_number.h"
#include "writers/fetch_loop.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Decimals for a floating column: enough that readers keep its fractions,
// as is usual for doubles in dBASE files.
static constexpr uint8_t FLOATING_DECIMALS = 15;

static int64_t records_written;
static uint8_t decimals[MAX_SELECT_COLUMNS];

static char field_type(uint8_t described_type) {
  switch (described_type) {
    case KIND_NUMBER:
      return 'N';
    case KIND_DATE:
      return 'D';
    default:
      return 'C';  // CHAR, LONG, ROWID, RAW, LONG RAW and any unknown kind
  }
}

static uint8_t field_decimals(int i) {
  if (column_info.described_type[i] != KIND_NUMBER) return 0;
  if (column_info.described_precision[i] == 0) return FLOATING_DECIMALS;
  const int scale = column_info.described_scale[i];
  return scale > 0 ? static_cast<uint8_t>(scale) : 0;
}

static void define_dbase_fields() {
  const SelectDescriptor& d = *select_descriptor;
  for (int i = 0; i < d.N; i++) {
    // The name as DESCRIBE found it, never the blanks that pad its area.
    int n = d.C[i] < DBF_NAME_LENGTH ? d.C[i] : DBF_NAME_LENGTH;
    char name[DBF_NAME_LENGTH + 1];
    std::memcpy(name, d.S[i], static_cast<size_t>(n));
    name[n] = '\0';
    trim_blanks(name);
    const char type = field_type(column_info.described_type[i]);
    decimals[i] = field_decimals(i);
    if (dbf_add_field(name, type, static_cast<unsigned>(d.L[i]), decimals[i]) < 0)
      signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error creating dBASE file");
  }
  if (dbf_write_header(*run_settings.output_file, d.N) != 0)
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error creating dBASE file");
}

// Every field is written at exactly its length: a value that ends early (a
// LONG RAW value, or one holding a zero byte) is filled with blanks, so the
// records keep the layout the header promises.
static void write_field(OutputFile& out, const char* value, size_t length) {
  const void* zero = std::memchr(value, '\0', length);
  const size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - value) : length;
  output_write(out, value, n);
  for (size_t left = length - n; left > 0;) {
    static char blanks[256];
    if (blanks[0] != ' ') std::memset(blanks, ' ', sizeof blanks);
    const size_t chunk = left < sizeof blanks ? left : sizeof blanks;
    output_write(out, blanks, chunk);
    left -= chunk;
  }
}

static bool dbase_row(OutputFile& out, const SelectDescriptor& d) {
  if (records_written == UINT32_MAX) signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error creating dBASE file");
  records_written++;
  output_put(out, ' ');
  bool altered = false;
  for (int i = 0; i < d.N; i++) {
    d.V[i][d.L[i]] = '\0';
    switch (column_info.described_type[i]) {
      case KIND_DATE:
        output_write(out, date_to_dbase(d.V[i]), 8);
        break;
      case KIND_NUMBER: {
        char field[256];
        altered |= dbase_number(d.V[i], static_cast<size_t>(d.L[i]), decimals[i], field);
        output_write(out, field, static_cast<size_t>(d.L[i]));
        break;
      }
      default:
        write_field(out, d.V[i], static_cast<size_t>(d.L[i]));
    }
  }
  return altered;
}

void unload_dbase() {
  OutputFile& out = *run_settings.output_file;
  records_written = 0;
  define_dbase_fields();
  const int64_t rows = run_fetch_loop(dbase_row);
  output_put(out, 0x1A);
  if (out.failed || dbf_set_record_count(out, static_cast<uint32_t>(rows)) != 0) report_write_error();
}
