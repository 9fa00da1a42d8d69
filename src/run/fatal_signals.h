// The one place that handles signals.  Every signal whose default action ends
// the process first puts back what the run changed outside itself - the
// terminal's echo, a temporary output file - and then ends the process by the
// same signal with its default action, so the caller sees the signal (and a
// core dump where one would be made).  A signal the caller chose to ignore
// stays ignored.  The SIGXFSZ with which the file size limit refuses a write
// is no such end: the write fails (EFBIG) and the run reports a failed write,
// as on a full disk.  A SIGXFSZ another process sends ends the run.
#pragma once

#include <signal.h>
#include <termios.h>

#include <functional>
#include <thread>

// Installs the handlers; called once, before anything can need them.
void watch_fatal_signals();

// The temporary file a signal must remove: name in the open folder
// folder_fd; nullptr once there is none.  The name is copied, so the
// caller's storage may change afterwards.
void remove_on_fatal_signal(int folder_fd, const char* name);

// Holds the signals that end a run back, in the calling thread: while a
// temporary file is made and its name handed over, so that none is left;
// and from just before FILE is replaced until the run ends, in the only
// thread left by then, since once FILE is new the run has succeeded and a
// signal must not end it as killed (one that comes stays pending and goes
// with the process).
void hold_fatal_signals();

// Ends the hold: a signal held back meanwhile ends the run now, as it would
// have (FILE not replaced after all, or the temporary file in the
// handler's hands).  Nothing when none are held.
void release_fatal_signals();

// Starts a reading or formatting thread of the run, which leaves every signal
// to the main thread but those a fault raises in the thread itself (so a
// crash there still runs the handler that removes the temporary file); throws std::system_error when the system gives none.
std::thread start_helper_thread(std::function<void()> body);

// While the password is typed: the terminal settings a signal must put back
// (echo on), and those to take up again after a stop (Ctrl-Z, then fg).
// Both nullptr when the prompt is over.
void restore_terminal_on_signal(const termios* normal, const termios* quiet);
