#include "writers/fetch_loop.h"
#include "writers/output_file.h"
#include "writers/writers.h"

// Every column at its full fetched width, no separators, no header.
static bool fixed_row(OutputFile& out, const SelectDescriptor& d) {
  for (int i = 0; i < d.N; i++) {
    d.V[i][d.L[i]] = '\0';
    write_value(out, d.V[i], d.L[i]);
  }
  output_put(out, '\n');
  return false;
}

void unload_fixed() { run_fetch_loop(fixed_row); }
