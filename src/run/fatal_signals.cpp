#include "run/fatal_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// Process-wide because a signal handler can reach nothing else.  Each is
// written whole before its flag says it may be read; the flags are atomics
// because the handler may run in any thread a fault happens in.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
char temp_name[NAME_MAX + 1];
int temp_folder = -1;
std::atomic<bool> temp_set{false};
termios normal_terminal;
termios quiet_terminal;
std::atomic<bool> terminal_saved{false};
struct sigaction stop_before_prompt;
// The calling thread's mask before hold_fatal_signals; touched by no handler.
sigset_t mask_before_hold;
bool holding = false;

// Raised by a fault in the thread that made it, so no thread may block them.
constexpr int kSynchronousSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// Every signal whose default action ends the process (the real-time ones
// are added at run time).  SIGKILL cannot be caught; SIGTSTP stops, and is
// handled apart.
constexpr int kFatalSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
    SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS,
};

// Room for the handler when the stack itself ran out (a SIGSEGV).
alignas(16) char alternate_stack[64 * 1024];

// The set of sig alone.
sigset_t only(int sig) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return set;
}

// Raises sig again with its default action, let through the mask the
// handler runs under; the handler is gone until it is installed again.
void raise_by_default(int sig) {
  std::signal(sig, SIG_DFL);
  const sigset_t set = only(sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
}

void clean_up_and_reraise(int sig) {
  const int saved_errno = errno;
  if (terminal_saved.load(std::memory_order_acquire)) tcsetattr(STDIN_FILENO, TCSANOW, &normal_terminal);
  if (temp_set.load(std::memory_order_acquire)) ::unlinkat(temp_folder, temp_name, 0);
  // A signal raised by a fault comes again when the handler returns; any
  // other ends the process here.
  raise_by_default(sig);
  errno = saved_errno;
}

// The file size limit raises SIGXFSZ in the thread whose write it refuses,
// as if this process had sent it; that write then fails with EFBIG, and a
// run whose file cannot grow is a failed write like a full disk.
void file_size_limit(int sig, siginfo_t* info, void*) {
  if (info && info->si_code == SI_USER && info->si_pid == getpid()) return;
  clean_up_and_reraise(sig);
}

// Ctrl-Z at the password prompt: the shell gets its terminal back with echo
// on, and the prompt takes it off again when the run is resumed.
void stop_with_echo_on(int sig) {
  const int saved_errno = errno;
  if (terminal_saved.load(std::memory_order_acquire)) tcsetattr(STDIN_FILENO, TCSANOW, &normal_terminal);
  raise_by_default(sig);  // stops here until SIGCONT
  const sigset_t set = only(sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action = {};
  action.sa_handler = stop_with_echo_on;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
  if (terminal_saved.load(std::memory_order_acquire)) tcsetattr(STDIN_FILENO, TCSANOW, &quiet_terminal);
  errno = saved_errno;
}

// handler, or with SA_SIGINFO in flags informed.
void install(int sig, void (*handler)(int), int flags, struct sigaction* previous = nullptr,
             void (*informed)(int, siginfo_t*, void*) = nullptr) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  if (previous) *previous = old;
  // A signal the caller chose to ignore stays ignored (nohup, ulimit -f).
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  if (informed)
    action.sa_sigaction = informed;
  else
    action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(sig, &action, nullptr);
}

void fatal_set(sigset_t& set) {
  sigemptyset(&set);
  for (int sig : kFatalSignals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) sigaddset(&set, sig);
}

}  // namespace

void watch_fatal_signals() {
  stack_t stack = {};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);
  for (int sig : kFatalSignals) {
    if (sig == SIGXFSZ)
      install(sig, nullptr, SA_ONSTACK | SA_SIGINFO, nullptr, file_size_limit);
    else
      install(sig, clean_up_and_reraise, SA_ONSTACK);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) install(sig, clean_up_and_reraise, SA_ONSTACK);
}

void remove_on_fatal_signal(int folder_fd, const char* name) {
  temp_set.store(false, std::memory_order_release);
  if (!name || std::strlen(name) >= sizeof temp_name) return;
  std::strcpy(temp_name, name);
  temp_folder = folder_fd;
  temp_set.store(true, std::memory_order_release);
}

void hold_fatal_signals() {
  if (holding) return;
  sigset_t fatal;
  fatal_set(fatal);
  holding = pthread_sigmask(SIG_BLOCK, &fatal, &mask_before_hold) == 0;
}

void release_fatal_signals() {
  if (!holding) return;
  holding = false;
  pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

void restore_terminal_on_signal(const termios* normal, const termios* quiet) {
  if (!normal || !quiet) {
    if (terminal_saved.load(std::memory_order_relaxed)) sigaction(SIGTSTP, &stop_before_prompt, nullptr);
    terminal_saved.store(false, std::memory_order_release);
    return;
  }
  terminal_saved.store(false, std::memory_order_release);
  normal_terminal = *normal;
  quiet_terminal = *quiet;
  terminal_saved.store(true, std::memory_order_release);
  install(SIGTSTP, stop_with_echo_on, SA_RESTART, &stop_before_prompt);
}

namespace {

// While it lives, threads this thread starts inherit its mask with every
// signal blocked but the synchronous ones.
class HelperThreadSignals {
 public:
  HelperThreadSignals() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int sig : kSynchronousSignals) sigdelset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &before_);
  }
  ~HelperThreadSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  HelperThreadSignals(const HelperThreadSignals&) = delete;
  HelperThreadSignals& operator=(const HelperThreadSignals&) = delete;

 private:
  sigset_t before_;
};

}  // namespace

std::thread start_helper_thread(std::function<void()> body) {
  const HelperThreadSignals signals;
  return std::thread(std::move(body));
}
