#include "db/row_delivery.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "db/value_text.h"
#include "db/whole_characters.h"

void RowDelivery::begin_row() {
  row_ = batch_->add_row();
  whole_ = true;
  unheld_ = 0;
}

void RowDelivery::end_row() {
  batch_->row_cut_.push_back(!whole_);
  row_ = nullptr;
}

void RowDelivery::drop_row() {
  batch_->drop_row();
  row_ = nullptr;
}

size_t RowDelivery::room(int i) const {
  // Beyond this no length fits the 32 bits a value's length is told in.
  constexpr size_t kLargest = 0x7FFFFFFE;
  if (shape_->grows && sized_by_stored_values(kind(i)) && !fills_raw(i)) return kLargest;
  return static_cast<size_t>(buffer_length(i));
}

char* RowDelivery::place(int i, size_t n) {
  BatchValue& v = row_[i];
  if (!batch_->reserve(n)) {
    // FETCH fails rather than hand over a cut value.
    unheld_ = n;
    v.length = kNullValue;
    return nullptr;
  }
  v.at = batch_->used_;
  v.length = static_cast<int32_t>(n);
  v.full_date = 0;
  v.lent = 0;
  batch_->used_ += n;
  return batch_->arena_ + v.at;
}

bool RowDelivery::is_text(int i) const { return shape_->is_text(static_cast<size_t>(i)); }

void RowDelivery::put(int i, const char* value, size_t n) {
  const size_t most = room(i);
  const bool cut = n > most;
  if (cut) {
    n = is_text(i) ? whole_characters(std::string_view(value, n), most) : most;
    whole_ = false;
  }
  char* to = place(i, n);
  if (!to) return;
  if (n) std::memcpy(to, value, n);
  row_[i].cut = cut;
}

bool RowDelivery::lend(int i, const char* value, size_t n) {
  if (n < RowBatch::kLentBytes) return false;
  // Dates and RAW's digits are made of the value, not handed on.
  if (kind(i) == KIND_DATE || (kind(i) == KIND_RAW && !fills_raw(i))) return false;
  const size_t most = room(i);
  const bool cut = n > most;
  if (cut) n = is_text(i) ? whole_characters(std::string_view(value, n), most) : most;
  // What is lent must make the batch large, so that it is written before
  // the next read.
  if (n < RowBatch::kLentBytes) return false;
  if (cut) whole_ = false;
  BatchValue& v = row_[i];
  v.at = batch_->lent_.size();
  v.length = static_cast<int32_t>(n);
  v.full_date = 0;
  v.cut = cut;
  v.lent = 1;
  batch_->lent_.push_back(value);
  batch_->lent_bytes_ += n;
  return true;
}

void RowDelivery::held_text(int i, const char* value, size_t n) {
  if (!lend(i, value, n)) text(i, value, n);
}

void RowDelivery::held_bytes(int i, const void* value, size_t n) {
  if (!lend(i, static_cast<const char*>(value), n)) bytes(i, value, n);
}

void RowDelivery::null(int i) { row_[i] = BatchValue{}; }

void RowDelivery::cut(int i) {
  whole_ = false;
  BatchValue& v = row_[i];
  // The backend's own cut (a driver's buffer) knows no characters; one
  // this side made is already at a character's end.
  if (!v.cut && v.length > 0 && is_text(i)) {
    const std::string_view text(batch_->bytes(v), static_cast<size_t>(v.length));
    v.length -= static_cast<int32_t>(unfinished_character(text));
  }
  v.cut = 1;
}

void RowDelivery::text(int i, const char* value, size_t n) {
  switch (kind(i)) {
    case KIND_DATE:
      return date_text(i, value, n);
    case KIND_RAW:
    case KIND_LONG_RAW:
      return bytes(i, value, n);
    default:
      return put(i, value, n);
  }
}

void RowDelivery::bytes(int i, const void* value, size_t n) {
  if (kind(i) != KIND_RAW || fills_raw(i)) return put(i, static_cast<const char*>(value), n);
  static const char kDigits[] = "0123456789ABCDEF";
  const size_t most = room(i) / 2;
  const bool cut = n > most;
  if (cut) {
    n = most;
    whole_ = false;
  }
  char* out = place(i, 2 * n);
  if (!out) return;
  const auto* in = static_cast<const unsigned char*>(value);
  for (size_t k = 0; k < n; k++) {
    out[2 * k] = kDigits[in[k] >> 4];
    out[2 * k + 1] = kDigits[in[k] & 0xF];
  }
  row_[i].cut = cut;
}

void RowDelivery::hex_digits(int i, const char* digits, size_t n) {
  const bool cut = n > room(i);
  if (cut) {
    n = room(i) & ~static_cast<size_t>(1);
    whole_ = false;
  }
  char* out = place(i, n);
  if (!out) return;
  for (size_t k = 0; k < n; k++) {
    const char c = digits[k];
    out[k] = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  row_[i].cut = cut;
}

void RowDelivery::integer(int i, int64_t value) {
  char text[24];
  put(i, text, format_int64(text, value));
}

void RowDelivery::real(int i, double value) {
  const FloatSpelling& spelling = shape_->spellings[static_cast<size_t>(i)];
  char text[64];
  // A float widened to a double is narrowed back exactly.
  if (spelling.single) return put(i, text, format_float(text, sizeof text, static_cast<float>(value), spelling.width));
  put(i, text, format_double(text, sizeof text, value, spelling.width));
}

void RowDelivery::real_text(int i, const char* text, size_t n) {
  const FloatSpelling& spelling = shape_->spellings[static_cast<size_t>(i)];
  double value;
  if (!parse_double(text, n, &value)) return put(i, text, n);
  char out[64];
  if (!spelling.single) return put(i, out, format_double(out, sizeof out, value, spelling.width));
  // Read as a float directly: through a double it could round twice.
  float single = static_cast<float>(value);
  std::from_chars(text, text + n, single);
  put(i, out, format_float(out, sizeof out, single, spelling.width));
}

void RowDelivery::date(int i, int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return not_a_date(i);
  char text[9];
  format_date(text, year, month, day);
  put(i, text, sizeof text);
  if (row_[i].length != kNullValue) row_[i].full_date = year * 10000 + month * 100 + day;
}

// DD-MON-YY, the form this program writes dates in: a database that keeps
// dates as text may hold it.  Its century is unknown, so no full date.
static bool is_day_month_year(const char* text, size_t n) {
  static const char kMonths[] = "JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";
  while (n > 9 && text[n - 1] == ' ') n--;
  const auto digit = [text](size_t k) { return text[k] >= '0' && text[k] <= '9'; };
  if (n != 9 || !digit(0) || !digit(1) || text[2] != '-' || text[6] != '-' || !digit(7) || !digit(8)) return false;
  for (int m = 0; m < 12; m++) {
    if (std::memcmp(text + 3, kMonths + 3 * m, 3) != 0) continue;
    const int day = (text[0] - '0') * 10 + (text[1] - '0');
    const int yy = (text[7] - '0') * 10 + (text[8] - '0');
    return day >= 1 && day <= days_in_month(yy < 50 ? 2000 + yy : 1900 + yy, m + 1);
  }
  return false;
}

void RowDelivery::date_text(int i, const char* text, size_t n) {
  size_t blank = 0;
  while (blank < n && text[blank] == ' ') blank++;
  // Empty text holds no date to lose, and is no value: as NULL, so that a
  // loader takes the line, and not told.
  if (blank == n) return null(i);
  int year, month, day;
  if (parse_iso_date(text, n, &year, &month, &day)) return date(i, year, month, day);
  if (is_day_month_year(text, n)) return put(i, text, 9);
  double julian_day;
  const auto parsed = std::from_chars(text, text + n, julian_day);
  if (n > 0 && parsed.ec == std::errc() && parsed.ptr == text + n &&
      julian_day_to_date(julian_day, &year, &month, &day))
    return date(i, year, month, day);
  not_a_date(i);
}

// Told apart from empty text as NULL is, so that a loader reading the line
// takes it for no value rather than failing on text that is no date.
void RowDelivery::not_a_date(int i) {
  null(i);
  whole_ = false;
}
