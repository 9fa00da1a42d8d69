// Character forms of values, shared by the backends so that every database
// delivers the same text for the same value.  None of these allocate: they run
// once per value on the fetch path.
#pragma once

#include <cstddef>
#include <cstdint>

// DD-MON-YY with the month in capitals; writes 9 characters, no zero.
void format_date(char out[9], int year, int month, int day);

// Decimal text of an integer; returns its length (at most 20).
size_t format_int64(char out[24], int64_t value);

// Text of a double that reads back as the same double: plain decimal notation
// when it fits in width, otherwise the shortest form with an exponent; -0
// keeps its sign, and the specials are NaN, Infinity and -Infinity, as
// PostgreSQL spells them.  Returns its length (at most 24 for the exponent
// form).  capacity is at least 32.
size_t format_double(char* out, size_t capacity, double value, int32_t width);
// The same for a 4-byte float: the shortest text that reads back as the
// same float (16777216, 123456.79, 3.4028235e+38, 0.1).
size_t format_float(char* out, size_t capacity, float value, int32_t width);

// The double a server's text for one stands for, when it is a number in
// full (finite, or NaN, Infinity and -Infinity in any case, as servers and
// drivers spell them); false for any other text.
bool parse_double(const char* text, size_t n, double* value);

// Days of a month (1 to 12) of a Gregorian year.
int days_in_month(int year, int month);

// Parses the date part of ISO-8601 text (YYYY-MM-DD, optionally followed by a
// time); false when the text is no such date.
bool parse_iso_date(const char* text, size_t n, int* year, int* month, int* day);

// Gregorian calendar date of a Julian day number.
bool julian_day_to_date(double jd, int* year, int* month, int* day);
