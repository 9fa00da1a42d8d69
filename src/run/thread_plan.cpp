#include "run/thread_plan.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Workers past a few find nothing to do: the reading is what they wait for.
constexpr int kMostWorkers = 6;
// Readers past a few sessions wait on each other at the server.
constexpr int kMostReaders = 4;
// What the main thread's own path may still need under an address-space
// limit (a long value held twice, the output buffer, the libraries' own).
constexpr long long kMainReserve = 40LL << 20;
// The batches a thread keeps in flight, beyond its stack.
constexpr long long kThreadBatches = 6LL << 20;

int affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

// The process's mapped bytes now, from /proc; 0 when unknown.
long long mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  long long pages = 0;
  const bool read = std::fscanf(f, "%lld", &pages) == 1;
  std::fclose(f);
  return read ? pages * sysconf(_SC_PAGESIZE) : 0;
}

}  // namespace

ThreadPlan plan_for(int cores, long long headroom, long long thread_cost) {
  ThreadPlan plan;
  plan.cores = cores > 0 ? cores : 1;
  // One core runs everything on the main thread.  From two on, there are
  // as many readers as cores (a table read in parts where the backend can
  // split, read ahead where it cannot): they wait on the database as long as
  // they compute, and the writer's work fits in between.  From three on, the
  // rest format.
  int readers = plan.cores < 2 ? 0 : plan.cores < kMostReaders ? plan.cores : kMostReaders;
  int workers = plan.cores - 2 < kMostWorkers ? plan.cores - 2 : kMostWorkers;
  if (workers < 0) workers = 0;
  if (headroom >= 0) {
    long long affordable = (headroom - kMainReserve) / (thread_cost > 0 ? thread_cost : 1);
    if (affordable < 0) affordable = 0;
    if (readers > affordable) readers = static_cast<int>(affordable);
    affordable -= readers;
    if (workers > affordable) workers = static_cast<int>(affordable);
  }
  plan.readers = readers;
  plan.workers = workers;
  return plan;
}

ThreadPlan plan_threads() {
  long long headroom = -1;
  long long thread_cost = kThreadBatches;
  bool one_arena = false;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    headroom = static_cast<long long>(limit.rlim_cur) - mapped_bytes();
    // A thread's stack is reserved whole; its own malloc arena would
    // reserve far more, so under a limit every thread shares the main one.
    rlimit stack;
    const long long stack_bytes = getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                                      ? static_cast<long long>(stack.rlim_cur)
                                      : 8LL << 20;
    thread_cost += stack_bytes;
    one_arena = true;
  }
  ThreadPlan plan = plan_for(affinity_cores(), headroom, thread_cost);
  plan.one_arena = one_arena;
  return plan;
}

void apply_thread_plan(const ThreadPlan& plan) {
  if (plan.one_arena) mallopt(M_ARENA_MAX, 1);
}
