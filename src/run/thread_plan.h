// How many threads a run uses, decided once, before the rows are read:
// from the cores the process may run on and the address space it may still
// take.  Threads the system then refuses mean fewer threads, never a
// failure: every part of the work has a path on the main thread.
#pragma once

struct ThreadPlan {
  int cores = 1;
  // Threads that read the rows ahead of the main thread: one, or one per
  // part of a table the backend can split (0: the main thread reads).
  int readers = 0;
  // Threads that format batches while the main thread writes them in order.
  int workers = 0;
};

// The plan for this process as it stands now.
ThreadPlan plan_threads();

// The plan for `cores` cores and, when bounded, `headroom` bytes of address
// space left (negative: no bound), with `thread_cost` bytes a thread takes.
ThreadPlan plan_for(int cores, long long headroom, long long thread_cost);
