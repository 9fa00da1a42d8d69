/*
 * Prints a failure to standard output, then by severity returns or ends the process, the two fatal
 * severities rolling back and releasing the session before exit_run discards the run's output
 * file.
 */
#include "run/signal_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "writers/output_file.h"

void rollback_work() { db_rollback(); }

void commit_release() { db_commit_release(); }

void exit_run(int status) {
  // Null until unload_table has opened the file, so an earlier failure has nothing to discard.
  if (run_settings.output_file) output_discard(*run_settings.output_file);
  std::fflush(stdout);
  std::exit(status);
}

void signal_error(int source, int severity, const char* format, ...) {
  std::printf("ERROR - %s\n", PROGRAM_TITLE);
  if (source == SOURCE_DATABASE) std::printf("Oracle error occurred: %.70s\n", status_area.message_text);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");

  switch (severity) {
    case SEVERITY_CONTINUE:
      return;
    case SEVERITY_ERROR:
      std::printf("Error. Exiting w/Rollback attempt\n");
      rollback_work();
      commit_release();
      // The parent process sees only the low eight bits: 254 here, 255 for -1.
      exit_run(-2);
    case SEVERITY_SEVERE:
      std::printf("Severe error. Exiting w/Rollback attempt\n");
      rollback_work();
      commit_release();
      exit_run(-1);
    default:
      std::printf("Undefined error severity %d\n", severity);
      exit_run(-1);
  }
}
