// What one database library must do to carry the statement set.  Each backend
// lives in its own file; statements.cpp picks one at CONNECT and nothing above
// src/db knows which.  Every call leaves its outcome in the StatusArea, which
// statements.cpp has reset before the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/descriptor.h"
#include "db/status_area.h"

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void prepare(std::string_view statement, StatusArea& status) = 0;
  virtual void open(StatusArea& status) = 0;
  // Fills F and, for the described items, S/C, T (with the NULL bit) and L.
  virtual void describe(SelectDescriptor& d, StatusArea& status) = 0;
  // Delivers one row into V[i] as T[i] and L[i] ask (blank-filled text, or raw
  // bytes zero-filled past what was delivered); -1406 when a value was cut.
  virtual void fetch(SelectDescriptor& d, StatusArea& status) = 0;
  virtual void close(StatusArea& status) = 0;
  virtual void commit_release(StatusArea& status) = 0;
  virtual void rollback(StatusArea& status) = 0;

  // The file an embedded database lives in, as its connect function found
  // it, so that the run never writes over it; empty for a server.
  std::string database_file;
};

// Credentials are handed over separately from the target, so that nothing in
// them can change what the target says.
struct Login {
  std::string_view name;
  std::string_view password;
};

std::unique_ptr<Backend> sqlite_connect(std::string_view path, const Login& login, StatusArea& status);
// target: a data source name, or a connection string (it holds a '=').
std::unique_ptr<Backend> odbc_connect(std::string_view target, const Login& login, StatusArea& status);
std::unique_ptr<Backend> postgres_connect(std::string_view conninfo, const Login& login, StatusArea& status);
