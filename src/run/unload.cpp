#include "run/unload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/arguments.h"
#include "run/fatal_signals.h"
#include "run/login.h"
#include "run/query.h"
#include "run/report_error.h"
#include "run/run_settings.h"
#include "run/shown_text.h"
#include "run/thread_plan.h"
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
  if (!output_open(output, run_settings.file_name, db_database_file(), run_settings.format == DBASE))
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error creating output file %s.", run_settings.file_name);
  run_settings.output_file = &output;
  std::printf("Unloading data\n");
  run_settings.threads = plan_threads();
  apply_thread_plan(run_settings.threads);
  prepare_query();
  finish_query();
}

// A descriptor 0, 1 or 2 that the caller closed would be the next one any
// library opens - the server's socket, say - and the banner would go there.
static void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) std::_Exit(255);
  }
}

int kestrel_main(int argc, char** argv) {
  // Before the first descriptor of the program's own, /dev/null included.
  note_caller_descriptors();
  open_standard_descriptors();
  watch_fatal_signals();
  output_set_signals(FileSignals{remove_on_fatal_signal, hold_fatal_signals, release_fatal_signals});
  print_banner();
  init_host_variables();
  if (const int status = parse_arguments(argc, argv)) exit_run(status);
  // An exception left uncaught would abort the run with no report and no
  // rollback; the helper threads catch their own.
  try {
    oracle_login();
    unload_table();
    commit_release();
    // The rows were read in one transaction: a commit the server refused (or
    // never answered) leaves no word that they were read whole.
    if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error committing work");
    if (!output_commit(output))
      signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Error writing output file %s.", run_settings.file_name);
  } catch (const std::bad_alloc&) {
    signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "Out of memory");
  } catch (const std::exception& e) {
    signal_error(SOURCE_PROGRAM, SEVERITY_SEVERE, "%s", e.what());
  }
  // FILE is new and the run a success; only a crash soon after might undo it.
  if (output.folder_unsynced)
    std::printf("Warning: output file %s written, but its folder could not be synced\n",
                shown_text(run_settings.file_name).c_str());
  run_settings.output_file = nullptr;
  std::fflush(stdout);
  return 0;
}
