#include "run/login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The longest password a password file may hold: ODBC's limit on the whole
// connection string, so no library is refused one it could take.
constexpr size_t PASSWORD_FILE_MOST = 32767;

// The first line of the password file and its line end; static, so that no
// copy is left on a stack, and wiped once the logon is done.
char file_password[PASSWORD_FILE_MOST + 2];

// Reads the password on the first line of the file at path, without its
// line end (LF or CR LF), into file_password; returns why the file is
// refused, or nothing.  The file must be a regular one (a symbolic link to
// one counts, as for a libpq password file), the user's own, and closed to
// group and others.  Opened without blocking, so that a FIFO is refused
// rather than waited on.
std::string read_password_file(const char* path, std::string_view& password) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return "not found";
    return std::string("cannot be opened (") + std::strerror(errno) + ")";
  }
  struct stat st {};
  const char* wrong = nullptr;
  if (::fstat(fd, &st) != 0) wrong = "cannot be examined";
  else if (!S_ISREG(st.st_mode)) wrong = "is no regular file";
  else if (st.st_uid != ::geteuid()) wrong = "is not the user's own";
  else if (st.st_mode & (S_IRWXG | S_IRWXO)) wrong = "is open to group or others (chmod 600)";
  if (wrong) {
    ::close(fd);
    return wrong;
  }
  size_t n = 0;
  const char* line_end = nullptr;
  while (!line_end && n < sizeof file_password) {
    const ssize_t got = ::read(fd, file_password + n, sizeof file_password - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string why = std::string("cannot be read (") + std::strerror(errno) + ")";
      ::close(fd);
      return why;
    }
    if (got == 0) break;
    line_end = static_cast<const char*>(std::memchr(file_password + n, '\n', static_cast<size_t>(got)));
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  if (n == 0) return "is empty";
  size_t length = line_end ? static_cast<size_t>(line_end - file_password) : n;
  if (length > 0 && file_password[length - 1] == '\r') --length;
  if (length > PASSWORD_FILE_MOST) return "holds a line longer than " + std::to_string(PASSWORD_FILE_MOST) + " bytes";
  // Nothing after the first line is the logon's business.
  explicit_bzero(file_password + length, sizeof file_password - length);
  if (length == 0) return "has an empty first line";
  if (std::memchr(file_password, '\0', length)) return "has a zero byte in its first line";
  password = std::string_view(file_password, length);
  return {};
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
  const bool has_password = std::string_view(id.text, end).find('/') != std::string_view::npos;
  // A password file stands in for the prompt, and holds passwords no user
  // id has room for: it goes to CONNECT apart from the user id.
  const char* password_path = std::getenv("KESTREL_PASSWORD_FILE");
  std::string_view password;
  if (!has_password && password_path && *password_path) {
    const std::string refused = read_password_file(password_path, password);
    if (!refused.empty()) {
      explicit_bzero(file_password, sizeof file_password);
      status_fail(status_area, -1, "KESTREL_PASSWORD_FILE " + refused + ": " + password_path);
      signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error connecting to Oracle");
    }
  } else if (!has_password) {
    read_answer("Password: ", true, answer);
    char part[ANSWER_CAPACITY + 2] = "/";
    std::memcpy(part + 1, answer, std::strlen(answer));
    insert_into_userid(end, std::string_view(part, 1 + std::strlen(answer)));
    explicit_bzero(part, sizeof part);
    explicit_bzero(answer, sizeof answer);
  }
  db_connect(std::string_view(id.text, id.length), password);
  // Nothing needs the password after the logon.
  explicit_bzero(file_password, sizeof file_password);
  explicit_bzero(id.text, sizeof id.text);
  id.length = 0;
  wipe_secret_traces();
  if (status_area.status_code != 0) signal_error(SOURCE_DATABASE, SEVERITY_SEVERE, "Error connecting to Oracle");
}
