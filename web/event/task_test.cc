// The check that nothing suspends while a per-thread scratch buffer is lent
// out, made in debug and sanitizer builds.
#include "web/event/task.h"

#include <gtest/gtest.h>

namespace web {
namespace {

#ifndef NDEBUG
TEST(ScratchLoanDeathTest, ASuspensionWhileABufferIsLentOutFails) {
  EXPECT_DEATH(
      {
        ScratchLoan loan;
        (void)Suspend(0);
      },
      "lent out");
}

TEST(ScratchLoanTest, ASuspensionAfterTheLoanEndsPasses) {
  { ScratchLoan loan; }
  EXPECT_EQ(Suspend(7), 7);
}
#else
TEST(ScratchLoanTest, IsCheckedInDebugBuildsOnly) { GTEST_SKIP() << "built with NDEBUG"; }
#endif

}  // namespace
}  // namespace web
