/*
 * Cuts trailing spaces in place; an all-blank or empty string becomes empty.
 */
#include <cstring>

#include "writers/writers.h"

void trim_blanks(char* text) {
  long i = static_cast<long>(std::strlen(text)) - 1;
  while (i >= 0 && text[i] == ' ') i--;
  text[i + 1] = '\0';
}
