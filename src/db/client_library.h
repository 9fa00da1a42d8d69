// What the program keeps for itself around the calls into a client library:
// its own SIGPIPE disposition, its secrets out of core files and wiped once
// they are no longer needed.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>

// Puts SIGPIPE back as it was when the scope began.  MariaDB's client library
// (and the ODBC driver built on it) sets it to ignored while it connects; a
// run whose reader went away would then go on to the end of the table.
class KeptSigpipe {
 public:
  KeptSigpipe();
  ~KeptSigpipe();
  KeptSigpipe(const KeptSigpipe&) = delete;
  KeptSigpipe& operator=(const KeptSigpipe&) = delete;

 private:
  struct sigaction saved_ = {};
  bool kept_ = false;
};

// A copy of a secret that the program owns, wiped when it goes.  Made once
// at its full size, so no reallocation leaves a copy behind.
class WipedCopy {
 public:
  explicit WipedCopy(std::string_view secret) : text_(secret) {}
  ~WipedCopy();
  WipedCopy(const WipedCopy&) = delete;
  WipedCopy& operator=(const WipedCopy&) = delete;

  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// From here to the end of the process no core file is written and no other
// process of the user may read its memory: a server's client library keeps
// the password (and whatever it derived from it) for as long as the
// connection lives, and frees it without wiping.
void keep_out_of_core_files();
