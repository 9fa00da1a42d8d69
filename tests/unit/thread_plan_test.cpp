/*
 * Checks how many reader and worker threads a run gets, and how many cores it may count on. The
 * first test feeds core counts and memory headroom straight to plan_for. The others build a small
 * imitation file tree with FakeRoot and pass its path to quota_cores or usable_cores, so the
 * cgroup files read are the ones the test wrote. The files must be written before the call that
 * reads them.
 */
#include "run/thread_plan.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

TEST(ThreadPlan, FromCoresAndAddressSpace) {
  struct Case {
    int cores;
    // -1 sets no memory bound: 15 cores then get the same 8 readers and 6 workers as with 300 MiB.
    long long headroom;
    int readers, workers;
  } cases[] = {
      {1, -1, 0, 0},
      {2, -1, 2, 0},
      {3, -1, 3, 1},
      {8, -1, 8, 6},
      {15, -1, 8, 6},
      {15, 40LL << 20, 0, 0},    // room for the main thread alone
      {15, 70LL << 20, 2, 0},    // readers first
      {15, 200LL << 20, 8, 3},
      {15, 300LL << 20, 8, 6},
  };
  for (const Case& c : cases) {
    const ThreadPlan plan = plan_for(c.cores, c.headroom, 14LL << 20);
    EXPECT_EQ(plan.readers, c.readers) << c.cores << " " << c.headroom;
    EXPECT_EQ(plan.workers, c.workers) << c.cores << " " << c.headroom;
  }
}

namespace {

// A folder standing in for the root of the file system: /proc/self's cgroup
// and mountinfo and the cgroup files under it, as a test writes them.
class FakeRoot {
 public:
  FakeRoot() {
    // mkdtemp replaces the X's in place, so it needs this writable string. On failure path_ stays
    // empty.
    std::string pattern = ::testing::TempDir() + "cgroup-root-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~FakeRoot() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // The name is appended as is, so it must start with a slash. Missing folders are made, which is
  // how "cpu.max/x" turns cpu.max into a folder. Writing a name again replaces its text.
  void write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ + name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  std::string path_;
};

// The fourth field is the folder of the cgroup tree that is mounted, the fifth is where it is
// mounted, and the type follows the lone dash.
const char kV2Mount[] = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const char kV1Mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";

}  // namespace

TEST(ThreadPlan, CpuQuotaOfTheRunsCgroup) {
  struct Case {
    const char* name;
    std::string cgroup, mountinfo;
    std::vector<std::pair<std::string, std::string>> files;
    // Quota divided by period, rounded up: 250000 / 100000 gives 3. 0 means no quota was found.
    int cores;
  } cases[] = {
      {"v2, rounded up", "0::/run.slice/job\n", kV2Mount,
       {{"/sys/fs/cgroup/run.slice/job/cpu.max", "150000 100000\n"}}, 2},
      {"v2 max", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "max 100000\n"}}, 0},
      {"v2, the parent's is lower", "0::/slice/job\n", kV2Mount,
       {{"/sys/fs/cgroup/slice/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/slice/job/cpu.max", "max 100000\n"}},
       1},
      {"v2, a container's own root", "0::/\n", "30 25 0:26 /outer/box /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "300000 100000\n"}}, 3},
      {"v2, the mount point escaped", "0::/job\n", "30 25 0:26 / /my\\040cg rw - cgroup2 cgroup2 rw\n",
       {{"/my cg/job/cpu.max", "200000 100000\n"}}, 2},
      {"v1, shared with cpuacct", "4:cpu,cpuacct:/batch\n3:cpuset:/\n0::/\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 -1", "4:cpu,cpuacct:/batch\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1, a cpuset controller is not cpu", "3:cpuset:/batch\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpuset/batch/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/batch/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 with no period", "4:cpu,cpuacct:/batch\n", kV1Mounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "100000\n"}}, 0},
      {"v2 cpu.max garbled", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max", "lots\n"}}, 0},
      {"v2 cpu.max a folder", "0::/job\n", kV2Mount, {{"/sys/fs/cgroup/job/cpu.max/x", ""}}, 0},
      {"no mountinfo", "0::/job\n", "", {{"/sys/fs/cgroup/job/cpu.max", "100000 100000\n"}}, 0},
      {"no cgroup file", "", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 0},
  };
  for (const Case& c : cases) {
    FakeRoot root;
    // With an empty path the writes below would aim at the real /proc and /sys, so the test stops
    // here.
    ASSERT_FALSE(root.path().empty());
    // An empty string leaves the file absent, not empty.
    if (!c.cgroup.empty()) root.write("/proc/self/cgroup", c.cgroup);
    if (!c.mountinfo.empty()) root.write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [name, text] : c.files) root.write(name, text);
    EXPECT_EQ(quota_cores(root.path()), c.cores) << c.name;
  }
}

TEST(ThreadPlan, TheLowerOfQuotaAndAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // Taken from the running machine, so the expectations hold whatever its core count.
  const int affinity = CPU_COUNT(&set);
  FakeRoot root;
  root.write("/proc/self/mountinfo", kV2Mount);
  root.write("/proc/self/cgroup", "0::/job\n");
  EXPECT_EQ(usable_cores(root.path()), affinity);  // no cpu.max: no quota
  root.write("/sys/fs/cgroup/job/cpu.max", "100000 100000\n");
  EXPECT_EQ(usable_cores(root.path()), 1);
  // A quota four cores above the affinity, such as 12 against 8, must not raise the result.
  root.write("/sys/fs/cgroup/job/cpu.max", std::to_string(100000LL * (affinity + 4)) + " 100000\n");
  EXPECT_EQ(usable_cores(root.path()), affinity);
}
