#include "db/client_library.h"

#include <sys/prctl.h>

#include <cstring>

KeptSigpipe::KeptSigpipe() { kept_ = sigaction(SIGPIPE, nullptr, &saved_) == 0; }

KeptSigpipe::~KeptSigpipe() {
  if (kept_) sigaction(SIGPIPE, &saved_, nullptr);
}

// The whole capacity: a short string lives inside the object.
WipedCopy::~WipedCopy() { explicit_bzero(text_.data(), text_.capacity()); }

void keep_out_of_core_files() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
