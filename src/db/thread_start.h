// How a thread of the program's is started.
#pragma once

#include <functional>
#include <thread>
#include <utility>

// Starts a thread running `body`, or throws std::system_error as
// std::thread does.  The program passes its own, which leaves signals to the
// main thread; an empty one starts a plain std::thread.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;
inline std::thread start_thread(const ThreadStart& start, std::function<void()> body) {
  return start ? start(std::move(body)) : std::thread(std::move(body));
}
