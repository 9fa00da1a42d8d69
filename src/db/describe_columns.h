// DESCRIBE's half that is the same for every database: the select
// descriptor filled from a backend's plain column descriptions.
#pragma once

#include <cstdint>
#include <vector>

#include "db/backend.h"

// A NUMBER column whose declaration holds every value's text: bounded, and a
// precision and scale the descriptor's word carries (PostgreSQL allows
// numeric(1000,0) and scales from -1000 to 1000; the word keeps 255 and
// -128..127, so a width from it would cut).
bool bounded_by_declaration(const ColumnDescription& column);

// Which columns need their longest stored value measured: those sized by
// their values, unless the buffers grow to fit each value anyway.
std::vector<bool> columns_to_measure(const SelectDescriptor& d, const std::vector<ColumnDescription>& columns);

// Sets F, and for each described column its name, T (kind and NULL bit) and
// L: a NUMBER's precision/scale word (its longest stored value's length in
// longest_number), otherwise the described size.  A
// character or RAW column's size is the larger of its declared size and its
// longest stored value (longest[i], -1 when not measured), at least 1.
void fill_descriptor(SelectDescriptor& d, const std::vector<ColumnDescription>& columns, int count,
                     const std::vector<int64_t>& longest);
