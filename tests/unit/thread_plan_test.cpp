#include "run/thread_plan.h"

#include <gtest/gtest.h>

TEST(ThreadPlan, FromCoresAndAddressSpace) {
  struct Case {
    int cores;
    long long headroom;
    int readers, workers;
  } cases[] = {
      {1, -1, 0, 0},
      {2, -1, 2, 0},
      {3, -1, 3, 1},
      {15, -1, 4, 6},
      {15, 40LL << 20, 0, 0},    // room for the main thread alone
      {15, 70LL << 20, 2, 0},    // readers first
      {15, 200LL << 20, 4, 6},
  };
  for (const Case& c : cases) {
    const ThreadPlan plan = plan_for(c.cores, c.headroom, 14LL << 20);
    EXPECT_EQ(plan.readers, c.readers) << c.cores << " " << c.headroom;
    EXPECT_EQ(plan.workers, c.workers) << c.cores << " " << c.headroom;
  }
}
