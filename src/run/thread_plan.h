// How many threads a run uses, decided once, before the rows are read:
// from the cores the process may run on (its affinity and its cgroup's CPU
// quota, the lower) and the address space it may still take.  Threads the system then refuses mean fewer threads, never a
// failure: every part of the work has a path on the main thread.
#pragma once

#include <string>

struct ThreadPlan {
  int cores = 1;
  // Threads that read the rows ahead of the main thread: one, or one per
  // part of a table the backend can split (0: the main thread reads).
  int readers = 0;
  // Threads that format batches while the main thread writes them in order.
  int workers = 0;
  // Every thread allocates from the main malloc arena: under an
  // address-space limit, where an arena of a thread's own would reserve far
  // more than the thread takes.
  bool one_arena = false;
};

// The plan for this process as it stands now.  It only decides: nothing
// changes until it is applied.
ThreadPlan plan_threads();

// Puts into effect what the plan decides for the whole process (its malloc
// arenas), before any of its threads starts.
void apply_thread_plan(const ThreadPlan& plan);

// The plan for `cores` cores and, when bounded, `headroom` bytes of address
// space left (negative: no bound), with `thread_cost` bytes a thread takes.
ThreadPlan plan_for(int cores, long long headroom, long long thread_cost);

// The CPU quota of this process's cgroup in whole cores, rounded up (0: no
// quota, or none that can be read), with the lowest quota of the cgroup and
// its ancestors counting.  `root` is put before every path read, /proc and
// the cgroup files alike ("" for the live system).
int quota_cores(const std::string& root);

// The cores the process may use: its affinity mask's, bounded by the quota
// quota_cores(root) finds.
int usable_cores(const std::string& root);
