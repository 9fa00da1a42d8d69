// Every failure the program finds is reported here, in one layout, and the
// fatal ones end the run after a rollback and logoff attempt.
#pragma once

#include <cstdint>

enum ErrorSource : int16_t { SOURCE_DATABASE = -2, SOURCE_PROGRAM = -1 };
enum ErrorSeverity : int16_t { SEVERITY_CONTINUE = 0, SEVERITY_SEVERE = -1, SEVERITY_ERROR = -2 };

// Returns only for SEVERITY_CONTINUE.
void signal_error(int source, int severity, const char* format, ...) __attribute__((format(printf, 3, 4)));

void rollback_work();
void commit_release();

// Ends the process after a failure: the output file is discarded so that a
// failed run leaves what was at FILE before it.
[[noreturn]] void exit_run(int status);
