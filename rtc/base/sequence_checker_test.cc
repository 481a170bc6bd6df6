#include "rtc/base/sequence_checker.h"

#include <gtest/gtest.h>

#include <thread>

#include "rtc/base/thread.h"

namespace rtc {
namespace {

// Off-sequence checks fail only where checks are made.
constexpr bool kOffSequence = !RTC_DCHECK_IS_ON;

bool IsCurrentOnAnotherThread(const SequenceChecker& checker) {
  bool current = false;
  std::thread([&] { current = checker.IsCurrent(); }).join();
  return current;
}

TEST(SequenceCheckerTest, AttachesOnFirstUseAndAgainAfterDetach) {
  SequenceChecker checker;
  EXPECT_TRUE(IsCurrentOnAnotherThread(checker));  // made here, first used there
  EXPECT_EQ(checker.IsCurrent(), kOffSequence);
  checker.Detach();
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_TRUE(checker.IsCurrent());
  EXPECT_EQ(IsCurrentOnAnotherThread(checker), kOffSequence);
}

TEST(SequenceCheckerTest, ARestartedThreadStaysTheSameSequence) {
  auto thread = Thread::Create();
  ASSERT_TRUE(thread->Start());
  SequenceChecker checker;
  EXPECT_TRUE(thread->Invoke(RTC_FROM_HERE, [&] { return checker.IsCurrent(); }));
  thread->Stop();
  ASSERT_TRUE(thread->Start());  // on a new OS thread
  EXPECT_TRUE(thread->Invoke(RTC_FROM_HERE, [&] { return checker.IsCurrent(); }));
  EXPECT_EQ(checker.IsCurrent(), kOffSequence);
  thread->Stop();
}

#if RTC_DCHECK_IS_ON
TEST(SequenceCheckerDeathTest, RunOnTheWrongThreadAbortsNamingTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SequenceChecker checker;
  RTC_DCHECK_RUN_ON(&checker);
  EXPECT_DEATH(std::thread([&] { RTC_DCHECK_RUN_ON(&checker); }).join(),
               "operator\\(\\) \\(.*sequence_checker_test.cc:[0-9]+\\) called on the wrong thread");
}
#endif

}  // namespace
}  // namespace rtc
