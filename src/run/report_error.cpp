/*
 * Prints an error report on standard output and, unless the severity is SEVERITY_CONTINUE, ends
 * the process. signal_error writes the title, the message held in status_area when the source is
 * the database, then the caller's formatted text; both texts pass through shown_text. The two
 * known ending severities call rollback_work, then commit_release, then exit_run, which discards
 * the output file if one is set before it exits.
 */
#include "run/report_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "run/shown_text.h"
#include "writers/output_file.h"

void rollback_work() { db_rollback(); }

void commit_release() { db_commit_release(); }

void exit_run(int status) {
  if (run_settings.output_file) output_discard(*run_settings.output_file);
  std::fflush(stdout);
  std::exit(status);
}

// The database's message in its 70 characters, as a report may show it.
static std::string shown_message() {
  std::string shown = shown_text(std::string_view(status_area.message_text, std::strlen(status_area.message_text)));
  if (shown.size() < MESSAGE_TEXT_CAPACITY) shown.append(MESSAGE_TEXT_CAPACITY - shown.size(), ' ');
  return shown;
}

// The program's own texts hold no control characters but a last line end;
// any other came with a name (a table, a file) and is shown as '?'.
static std::string shown_report(const char* format, va_list args) {
  // The measuring pass uses up args, so the pass that writes needs a copy of its own.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size includes the terminating zero, which lands on the string's own: 5 characters pass 6.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  size_t body = text.size();
  while (body > 0 && text[body - 1] == '\n') body--;
  return shown_text(std::string_view(text).substr(0, body)) + text.substr(body);
}

void signal_error(int source, int severity, const char* format, ...) {
  std::printf("ERROR - %s\n", PROGRAM_TITLE);
  if (source == SOURCE_DATABASE) std::printf("Oracle error occurred: %s\n", shown_message().c_str());
  va_list args;
  va_start(args, format);
  const std::string report = shown_report(format, args);
  va_end(args);
  std::fputs(report.c_str(), stdout);
  std::printf("\n");

  switch (severity) {
    case SEVERITY_CONTINUE:
      return;
    case SEVERITY_ERROR:
      std::printf("Error. Exiting w/Rollback attempt\n");
      rollback_work();
      commit_release();
      // Does not return, so no case falls into the next; the parent process sees -2 as 254 and -1
      // as 255.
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
