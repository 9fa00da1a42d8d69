#include "run/login.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "db/statements.h"
#include "db/status_area.h"
#include "run/run_settings.h"
#include "run/signal_error.h"

namespace {

constexpr int ANSWER_CAPACITY = 29;

// The terminal as it was before echo was turned off, for a signal that
// arrives while the password is typed.
termios echo_settings;

void restore_echo_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &echo_settings);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Reads one console line without its line end.  End of input counts as an
// empty answer.  The password is read without echo on a terminal; the line
// end the user typed is then not shown either, so one is printed.
void read_answer(const char* prompt, bool secret, char (&answer)[ANSWER_CAPACITY + 1]) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  termios saved;
  const bool hide = secret && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  struct sigaction previous[std::size(kPromptSignals)];
  if (hide) {
    echo_settings = saved;
    struct sigaction action = {};
    action.sa_handler = restore_echo_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t k = 0; k < std::size(kPromptSignals); k++) sigaction(kPromptSignals[k], &action, &previous[k]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  int n = 0;
  bool too_long = false;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (n < ANSWER_CAPACITY) answer[n++] = static_cast<char>(c);
    else too_long = true;
  }
  answer[n] = '\0';
  if (hide) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    for (size_t k = 0; k < std::size(kPromptSignals); k++) sigaction(kPromptSignals[k], &previous[k], nullptr);
    std::fputs("\n", stdout);
  }
  if (too_long) {
    explicit_bzero(answer, sizeof answer);
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Answer longer than %d characters", ANSWER_CAPACITY);
  }
}

void append_to_userid(std::string_view part) {
  CountedUserid& id = run_settings.userid;
  if (id.length + part.size() > static_cast<size_t>(USERID_CAPACITY))
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "User id longer than %d characters", USERID_CAPACITY);
  std::memcpy(id.text + id.length, part.data(), part.size());
  id.length = static_cast<uint16_t>(id.length + part.size());
  id.text[id.length] = '\0';
}

}  // namespace

void oracle_login() {
  CountedUserid& id = run_settings.userid;
  char answer[ANSWER_CAPACITY + 1] = {};
  if (id.length == 0) {
    read_answer("User name: ", false, answer);
    append_to_userid(answer);
  }
  if (!std::strchr(id.text, '/')) {
    read_answer("Password: ", true, answer);
    append_to_userid("/");
    append_to_userid(answer);
    explicit_bzero(answer, sizeof answer);
  }
  db_connect(std::string_view(id.text, id.length));
  // Nothing needs the password after the logon.
  explicit_bzero(id.text, sizeof id.text);
  id.length = 0;
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error connecting to Oracle");
}
