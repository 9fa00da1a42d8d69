#include "db/describe_columns.h"

#include <algorithm>

namespace {

// No single value is meant to be wider than this; it also keeps twice the
// size (a RAW column's hexadecimal form) within 32 bits.
constexpr int64_t kLargestSize = 0x7FFFFFF;
// Where buffers grow to fit, they start no larger than this, whatever a
// type declares (PostgreSQL allows varchar(10485760)).
constexpr int64_t kFirstGrowingSize = 4096;

}  // namespace

bool bounded_by_declaration(const ColumnDescription& column) {
  return column.kind == KIND_NUMBER && column.bounded && column.precision <= 255 && column.scale >= -128 &&
         column.scale <= 127;
}

std::vector<bool> columns_to_measure(const SelectDescriptor& d, const std::vector<ColumnDescription>& columns) {
  std::vector<bool> wanted(columns.size(), false);
  if (d.grow_to_fit) return wanted;
  for (size_t i = 0; i < columns.size(); i++)
    wanted[i] = sized_by_stored_values(columns[i].kind) && !bounded_by_declaration(columns[i]);
  return wanted;
}

void fill_descriptor(SelectDescriptor& d, const std::vector<ColumnDescription>& columns, int count,
                     const std::vector<int64_t>& longest) {
  d.F = static_cast<int16_t>(count > d.N ? -count : count);
  const int described = std::min<int>(static_cast<int>(columns.size()), d.N);
  for (int i = 0; i < described; i++) {
    const ColumnDescription& c = columns[static_cast<size_t>(i)];
    descriptor_set_name(d, i, c.name.data(), static_cast<int>(std::min<size_t>(c.name.size(), 0x7FFF)));
    d.T[i] = static_cast<uint16_t>(c.kind | (c.nullable ? NULL_PERMITTED_BIT : 0));
    int64_t size = c.declared_size > 0 ? c.declared_size : 0;
    const int64_t stored = static_cast<size_t>(i) < longest.size() ? longest[static_cast<size_t>(i)] : -1;
    switch (c.kind) {
      case KIND_NUMBER:
        d.L[i] = make_precision_scale(c.precision, c.scale);
        d.longest_number[i] = static_cast<int32_t>(std::min(stored, kLargestSize));
        continue;
      case KIND_DATE:
        size = 9;
        break;
      case KIND_ROWID:
        size = 18;
        break;
      case KIND_CHARACTER:
      case KIND_RAW: {
        if (d.grow_to_fit) size = std::min(size, kFirstGrowingSize);
        size = std::max<int64_t>({size, stored, 1});
        break;
      }
      default:
        break;
    }
    d.L[i] = static_cast<int32_t>(std::min(size, kLargestSize));
  }
}
