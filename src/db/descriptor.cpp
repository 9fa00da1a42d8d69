/*
 * Builds, fills and releases the column record that DESCRIBE reports through. Allocation gives
 * each column a slice of one zeroed name block, the name setter writes into those slices, and
 * release frees the block through S[0], so that pointer must stay as allocated. The remaining
 * functions pack and unpack the type and length words.
 */
#include "db/descriptor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "db/whole_characters.h"

SelectDescriptor* alloc_descriptor(int entries, int name_length, int indicator_name_length) {
  if (entries < 0 || entries > 32767 || name_length < 0) return nullptr;
  auto* d = new (std::nothrow) SelectDescriptor;
  if (!d) return nullptr;
  const size_t n = static_cast<size_t>(entries);
  d->N = static_cast<int16_t>(entries);
  // One entry more than asked keeps these requests above zero bytes, for which calloc may return
  // null as if memory had run out.
  d->V = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  d->L = static_cast<int32_t*>(std::calloc(n + 1, sizeof(int32_t)));
  d->T = static_cast<uint16_t*>(std::calloc(n + 1, sizeof(uint16_t)));
  d->I = static_cast<int16_t**>(std::calloc(n + 1, sizeof(int16_t*)));
  d->S = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
  d->M = static_cast<int16_t*>(std::calloc(n + 1, sizeof(int16_t)));
  d->C = static_cast<int16_t*>(std::calloc(n + 1, sizeof(int16_t)));
  d->full_name = new (std::nothrow) std::string[n + 1];
  d->longest_number = static_cast<int32_t*>(std::calloc(n + 1, sizeof(int32_t)));
  // One block for all name areas keeps the allocation count independent of
  // the column count.
  char* names = static_cast<char*>(std::calloc(n * static_cast<size_t>(name_length) + 1, 1));
  if (!d->V || !d->L || !d->T || !d->I || !d->S || !d->M || !d->C ||
      !d->full_name || !d->longest_number || !names) {
    // No S entry points at the block yet, so free_descriptor would not reach it; the members it
    // does free are null where their allocation failed.
    std::free(names);
    free_descriptor(d);
    return nullptr;
  }
  for (size_t i = 0; i < n; i++) {
    d->S[i] = names + i * static_cast<size_t>(name_length);
    d->M[i] = static_cast<int16_t>(name_length);
  }
  (void)indicator_name_length;  // indicator names are never used: X, Y, Z stay absent
  return d;
}

void free_descriptor(SelectDescriptor* d) {
  if (!d) return;
  if (d->S) std::free(d->S[0]);
  std::free(d->V);
  std::free(d->L);
  std::free(d->T);
  std::free(d->I);
  std::free(d->S);
  std::free(d->M);
  std::free(d->C);
  delete[] d->full_name;
  std::free(d->longest_number);
  delete d;
}

NullSplit split_null_flag(uint16_t type_code) {
  return {static_cast<uint16_t>(type_code & ~NULL_PERMITTED_BIT), (type_code & NULL_PERMITTED_BIT) != 0};
}

PrecisionScale split_precision_scale(int32_t word) {
  return {(word >> 8) & 0xFF, static_cast<int8_t>(word & 0xFF)};
}

// Precision sits above the low byte, scale in it as two's complement: 10 and -2 give 2814
// (0x0AFE), which split_precision_scale turns back into 10 and -2.
int32_t make_precision_scale(int precision, int scale) {
  if (precision < 0) precision = 0;
  if (precision > 255) precision = 255;
  if (scale < -128) scale = -128;
  if (scale > 127) scale = 127;
  return (precision << 8) | (static_cast<uint8_t>(static_cast<int8_t>(scale)));
}

void descriptor_set_name(SelectDescriptor& d, int i, const char* name, int length) {
  d.full_name[i].assign(name, static_cast<size_t>(length));
  const int area = d.M[i];
  // Half a UTF-8 character is no name.
  if (length > area) {
    const std::string_view whole(name, static_cast<size_t>(length));
    length = static_cast<int>(whole_characters(whole, static_cast<size_t>(area)));
  }
  // Blanks go over the whole area first, so no tail of an earlier, longer name survives; C keeps
  // the length without them.
  std::memset(d.S[i], ' ', static_cast<size_t>(area));
  std::memcpy(d.S[i], name, static_cast<size_t>(length));
  d.C[i] = static_cast<int16_t>(length);
}
