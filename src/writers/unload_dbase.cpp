// A dBASE III table file: one field per column, one fixed-length record per
// row, then the end marker and the record count in the header.

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/dbf.h"
#include "writers/dbase_names.h"
#include "writers/dbase_number.h"
#include "writers/pipeline.h"
#include "writers/output_file.h"
#include "writers/write_padded.h"
#include "writers/writers.h"

// Decimals of a floating column.  A 20-character field then holds 11
// characters before the point: up to 99,999,999,999, and amounts of money,
// measurements and coordinates (8 decimals are a millimetre on the globe)
// read back exactly; only digits beyond those are rounded, and told.
static constexpr uint8_t FLOATING_DECIMALS = 8;
static constexpr int kDbaseMostDecimals = 15;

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

// A number field is as wide as the column's widest value, up to the width
// strict readers accept; its decimals always leave room for "0.".
static void number_field(ColumnLayout& field, const DescribedColumn& described, int32_t buffer_length) {
  const int width = buffer_length < kDbaseNumberWidth ? buffer_length : kDbaseNumberWidth;
  int places = 0;
  if (described.precision == 0) places = FLOATING_DECIMALS;
  else if (described.scale > 0) places = described.scale;
  // dBASE III's own limit, and the most the strict readers accept.
  if (places > kDbaseMostDecimals) places = kDbaseMostDecimals;
  if (places > width - 2) places = width > 2 ? width - 2 : 0;
  field.field_length = static_cast<uint8_t>(width);
  field.decimals = static_cast<uint8_t>(places);
}

// The fields, in the header and in the layout and record length the records
// are written by.
static void define_dbase_fields(const Unload& run, RowFormat& format) {
  const SelectDescriptor& d = run.columns;
  std::vector<std::string_view> columns;
  for (int i = 0; i < d.N; i++) {
    const int n = d.C[i] < COLUMN_NAME_LENGTH ? d.C[i] : COLUMN_NAME_LENGTH;
    columns.emplace_back(d.S[i], static_cast<size_t>(n > 0 ? n : 0));
  }
  const std::vector<std::string> names = dbase_field_names(columns);
  RowLayout layout(static_cast<size_t>(d.N));
  size_t record = 1;  // the deletion flag
  for (int i = 0; i < d.N; i++) {
    ColumnLayout& field = layout[static_cast<size_t>(i)];
    const DescribedColumn& described = run.described[static_cast<size_t>(i)];
    field.kind = described.type;
    const char type = field_type(field.kind);
    if (type == 'N') number_field(field, described, d.L[i]);
    // A text field wider than 255 is refused here, before anything is written.
    const unsigned length = type == 'N' ? field.field_length : static_cast<unsigned>(d.L[i]);
    if (dbf_add_field(names[static_cast<size_t>(i)].c_str(), type, length, field.decimals) < 0)
      run.report.failed("Error creating dBASE file");
    record += length;
  }
  if (dbf_write_header(run.out, d.N) != 0) run.report.failed("Error creating dBASE file");
  format.layout = std::move(layout);
  format.text_per_row = record;
}

// YYYYMMDD: the full date the fetch found, else the fetched text read as
// DD-MON-YY (a date stored as that text, with no century).  True when a
// value that was there gives no date.
static bool write_date_field(OutputFile& out, const RowBatch& batch, const BatchValue& v) {
  if (int32_t date = v.full_date; date > 0 && date <= 99991231) {
    char digits[8];
    for (int k = 7; k >= 0; k--, date /= 10) digits[k] = static_cast<char>('0' + date % 10);
    output_write(out, digits, 8);
    return false;
  }
  // The fetched text alone: blanks behind it change no date.
  // A DATE buffer is 10 bytes long.
  char fetched[16];
  size_t n = v.length > 0 ? static_cast<size_t>(v.length) : 0;
  if (n > sizeof fetched - 1) n = sizeof fetched - 1;
  std::memcpy(fetched, batch.bytes(v), n);
  fetched[n] = '\0';
  const char* text = date_to_dbase(fetched);
  output_write(out, text, 8);
  return v.length > 0 && text[0] == ' ';
}

static bool dbase_row(const RowLayout& layout, OutputFile& out, const RowBatch& batch, int row) {
  output_put(out, ' ');
  bool altered = false;
  const RowShape& shape = batch.shape();
  for (int i = 0; i < shape.columns(); i++) {
    const BatchValue& v = batch.value(row, i);
    const ColumnLayout& field = layout[static_cast<size_t>(i)];
    switch (field.kind) {
      case KIND_DATE:
        altered |= write_date_field(out, batch, v);
        break;
      case KIND_NUMBER: {
        char number[kDbaseNumberWidth];
        // Only a driver could still cut a number, and its front is another
        // number: no field holds that.
        const bool cut = v.cut != 0;
        altered |= dbase_number(batch.bytes(v), cut ? 0 : v.length, field.field_length, field.decimals, number) || cut;
        output_write(out, number, field.field_length);
        break;
      }
      default:
        altered |= write_padded(out, batch.bytes(v), v.length, static_cast<size_t>(shape.width[static_cast<size_t>(i)]));
    }
  }
  return altered;
}

void unload_dbase(const Unload& run) {
  OutputFile& out = run.out;
  RowFormat format;
  format.body = dbase_row;
  define_dbase_fields(run, format);
  // The header counts records in 32 bits.
  format.most_rows = UINT32_MAX;
  const LoopResult rows = run_pipeline(format, run.rows, run.workers, out);
  run.report.rows_ended(rows, "Error creating dBASE file");
  output_put(out, 0x1A);
  if (out.failed || dbf_set_record_count(out, static_cast<uint32_t>(rows.rows)) != 0) run.report.write_failed();
}
