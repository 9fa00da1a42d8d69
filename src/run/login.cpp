#include "run/login.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "db/statements.h"
#include "db/status_area.h"
#include "db/target.h"
#include "run/fatal_signals.h"
#include "run/report_error.h"
#include "run/run_settings.h"
#include "run/secret_traces.h"

namespace {

constexpr int ANSWER_CAPACITY = 29;

// Reads one console line without its line end.  End of input counts as an
// empty answer.  The password is read without echo on a terminal, turned off
// before the prompt shows, since a user may type the moment it does; the line
// end the user typed is then not shown either, so one is printed.
void read_answer(const char* prompt, bool secret, char (&answer)[ANSWER_CAPACITY + 1]) {
  termios saved;
  const bool hide = secret && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (hide) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // A signal while the password is typed must not leave echo off.
    restore_terminal_on_signal(&saved, &quiet);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  int n = 0;
  bool too_long = false;
  for (int c; (c = std::getchar()) != EOF && c != '\n';) {
    if (n < ANSWER_CAPACITY) answer[n++] = static_cast<char>(c);
    else too_long = true;
  }
  answer[n] = '\0';
  if (hide) {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    restore_terminal_on_signal(nullptr, nullptr);
    std::fputs("\n", stdout);
  }
  if (too_long) {
    explicit_bzero(answer, sizeof answer);
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "Answer longer than %d characters", ANSWER_CAPACITY);
  }
}

// Puts part into the user id at offset at, moving what follows.
void insert_into_userid(size_t at, std::string_view part) {
  CountedUserid& id = run_settings.userid;
  if (id.length + part.size() > static_cast<size_t>(USERID_CAPACITY))
    signal_error(SOURCE_PROGRAM, SEVERITY_ERROR, "User id longer than %d characters", USERID_CAPACITY);
  std::memmove(id.text + at + part.size(), id.text + at, id.length - at);
  std::memcpy(id.text + at, part.data(), part.size());
  id.length = static_cast<uint16_t>(id.length + part.size());
  id.text[id.length] = '\0';
}

// Where the name and password end: before "@TARGET" when the user id names
// a database, else at its end.
size_t login_end() {
  const CountedUserid& id = run_settings.userid;
  const SplitUserid parts = split_userid(std::string_view(id.text, id.length));
  return parts.target.empty() ? id.length : static_cast<size_t>(parts.target.data() - id.text) - 1;
}

}  // namespace

void oracle_login() {
  CountedUserid& id = run_settings.userid;
  char answer[ANSWER_CAPACITY + 1] = {};
  // Unbuffered, so that no copy of a typed password stays in a buffer of
  // standard input once the answer is wiped.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  if (id.length == 0) {
    read_answer("User name: ", false, answer);
    insert_into_userid(0, answer);
  }
  // A target may hold '/' of its own (a URI, a path): only the name part
  // says whether a password was given, and the answer goes into that part.
  const size_t end = login_end();
  if (std::string_view(id.text, end).find('/') == std::string_view::npos) {
    read_answer("Password: ", true, answer);
    char part[ANSWER_CAPACITY + 2] = "/";
    std::memcpy(part + 1, answer, std::strlen(answer));
    insert_into_userid(end, std::string_view(part, 1 + std::strlen(answer)));
    explicit_bzero(part, sizeof part);
    explicit_bzero(answer, sizeof answer);
  }
  db_connect(std::string_view(id.text, id.length));
  // Nothing needs the password after the logon.
  explicit_bzero(id.text, sizeof id.text);
  id.length = 0;
  wipe_secret_traces();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error connecting to Oracle");
}
