#include "run/thread_plan.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Workers past a few find nothing to do: the reading is what they wait for.
constexpr int kMostWorkers = 6;
// Readers past eight connections wait on each other at the database.
constexpr int kMostReaders = 8;
// What the main thread's own path may still need under an address-space
// limit (a long value, the output buffer, the libraries' own).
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

// A whole small file as text; "" when it cannot be read.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? std::string() : text.str();
}

// mountinfo writes blanks, tabs, newlines and backslashes in a path as \ooo.
std::string unescape_mount_path(const std::string& field) {
  std::string path;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        path += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    path += field[i];
  }
  return path;
}

bool has_word(const std::string& list, const std::string& word) {
  std::istringstream words(list);
  std::string w;
  while (std::getline(words, w, ',')) {
    if (w == word) return true;
  }
  return false;
}

// The cores a quota of `quota` per `period` gives, rounded up; 0 for none.
int cores_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cores = (quota + period - 1) / period;
  return cores > 1 << 20 ? 1 << 20 : static_cast<int>(cores);
}

// One folder's quota: v2 "cpu.max" ("max" or "QUOTA PERIOD"), v1
// cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
int folder_quota(const std::string& folder, bool v2) {
  long long quota = 0, period = 0;
  if (v2) {
    std::istringstream max(file_text(folder + "/cpu.max"));
    std::string q;
    if (!(max >> q >> period) || q == "max") return 0;
    try {
      quota = std::stoll(q);
    } catch (...) {
      return 0;
    }
  } else {
    std::istringstream q(file_text(folder + "/cpu.cfs_quota_us"));
    std::istringstream p(file_text(folder + "/cpu.cfs_period_us"));
    if (!(q >> quota) || !(p >> period)) return 0;
  }
  return cores_of(quota, period);
}

// The lowest quota on the way from the cgroup's folder up to the mount point.
int lowest_quota(const std::string& mount_point, std::string below, bool v2) {
  int lowest = 0;
  for (;;) {
    const int cores = folder_quota(mount_point + below, v2);
    if (cores > 0 && (lowest == 0 || cores < lowest)) lowest = cores;
    if (below.empty()) return lowest;
    const size_t slash = below.rfind('/');
    below.erase(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

int quota_cores(const std::string& root) {
  // The run's cgroup per hierarchy: "0::PATH" for v2, "N:cpu,...:PATH" for v1.
  std::string v2_path, v1_path;
  bool have_v2 = false, have_v1 = false;
  {
    std::istringstream lines(file_text(root + "/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t first = line.find(':');
      const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
      if (second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (line.compare(0, first, "0") == 0 && controllers.empty()) {
        v2_path = path;
        have_v2 = true;
      } else if (has_word(controllers, "cpu")) {
        v1_path = path;
        have_v1 = true;
      }
    }
  }
  int lowest = 0;
  std::istringstream mounts(file_text(root + "/proc/self/mountinfo"));
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (f.size() < 5 || dash + 3 >= f.size()) continue;
    const std::string& type = f[dash + 1];
    bool v2;
    if (type == "cgroup2" && have_v2) {
      v2 = true;
    } else if (type == "cgroup" && have_v1 && has_word(f[dash + 3], "cpu")) {
      v2 = false;
    } else {
      continue;
    }
    const std::string mount_root = unescape_mount_path(f[3]);
    std::string path = v2 ? v2_path : v1_path;
    // The cgroup's folder below the mount point: its path less the part of
    // the hierarchy the mount hides.  A path of "/" is the root of a cgroup
    // namespace (a container's own), which is what its mount shows.
    if (mount_root != "/" && path != "/") {
      if (path.compare(0, mount_root.size(), mount_root) != 0 ||
          (path.size() > mount_root.size() && path[mount_root.size()] != '/'))
        continue;
      path.erase(0, mount_root.size());
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    const int cores = lowest_quota(root + unescape_mount_path(f[4]), path, v2);
    if (cores > 0 && (lowest == 0 || cores < lowest)) lowest = cores;
  }
  return lowest;
}

int usable_cores(const std::string& root) {
  const int cores = affinity_cores();
  const int quota = quota_cores(root);
  return quota > 0 && quota < cores ? quota : cores;
}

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
  ThreadPlan plan = plan_for(usable_cores(""), headroom, thread_cost);
  plan.one_arena = one_arena;
  return plan;
}

void apply_thread_plan(const ThreadPlan& plan) {
  if (plan.one_arena) mallopt(M_ARENA_MAX, 1);
}
