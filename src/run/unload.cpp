#include "run/unload.h"

#include <cstdio>

#include "db/query.h"
#include "run/arguments.h"
#include "run/login.h"
#include "run/run_settings.h"
#include "run/signal_error.h"
#include "writers/output_file.h"

static OutputFile output;

static void print_banner() {
  std::printf("%s\n", PROGRAM_TITLE);
  std::printf("Version %s - %s\n", "0.90", "Beta");
  std::printf("Writes one table to a COMMA, FIXED or DBASE file.\n\n\n");
}

void unload_table() {
  if (run_settings.file_name[0] == '\0')
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "No file name specified.");
  if (!output_open(output, run_settings.file_name))
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error creating output file %s.", run_settings.file_name);
  run_settings.output_file = &output;
  std::printf("Unloading data\n");
  prepare_query();
  finish_query();
}

int kestrel_main(int argc, char** argv) {
  print_banner();
  init_host_variables();
  if (const int status = parse_arguments(argc, argv)) exit_run(status);
  oracle_login();
  unload_table();
  commit_release();
  if (!output_commit(output))
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error writing output file %s.", run_settings.file_name);
  run_settings.output_file = nullptr;
  std::fflush(stdout);
  return 0;
}
