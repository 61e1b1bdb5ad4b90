// How long an account's mail server has left it waiting, as the status
// tells it: per account, the longest wait under way, and a wait that takes
// over from another of the account's goes on with its silence.
#include "app/sync/mailwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kthread.h"

namespace {

std::atomic<int64_t> gNow{0};

class MailWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MailWatch::SetClock([] { return gNow.load(); });
  }
  void TearDown() override { MailWatch::SetClock(nullptr); }
};

// A connection of `account` on a thread of its own, waiting until told.
class OtherConnection {
 public:
  explicit OtherConnection(int account)
      : thread_([this, account] {
          MailWatch watch(account);
          MailWatch::WaitBegins();
          waiting_.Set();
          end_.Wait(-1);
          MailWatch::WaitEnds();
        }) {
    waiting_.Wait(-1);
  }
  void End() {
    end_.Set();
    thread_.join();
  }

 private:
  koEvent waiting_;
  koEvent end_;
  std::thread thread_;
};

TEST_F(MailWatchTest, TheSilenceOfAnAccountIsItsLongestWaitAndOutlivesAHandOver) {
  gNow = 1000;
  MailWatch walk(1);
  EXPECT_EQ(-1, MailWatch::SilentMs(1));
  OtherConnection fetcher(1);
  OtherConnection elsewhere(2);
  gNow = 41000;
  EXPECT_EQ(40000, MailWatch::SilentMs(1));
  EXPECT_EQ(40000, MailWatch::SilentMs(2));
  EXPECT_EQ(-1, MailWatch::SilentMs(3));
  // The walk takes over while the fetcher still waits.
  gNow = 61000;
  MailWatch::WaitBegins();
  fetcher.End();
  elsewhere.End();
  gNow = 91000;
  EXPECT_EQ(90000, MailWatch::SilentMs(1));
  EXPECT_EQ(-1, MailWatch::SilentMs(2));
  MailWatch::WaitEnds();
  EXPECT_EQ(-1, MailWatch::SilentMs(1));
  // A wait begun when none was under way starts its own silence.
  MailWatch::WaitBegins();
  gNow = 92000;
  EXPECT_EQ(1000, MailWatch::SilentMs(1));
  MailWatch::WaitEnds();
}

}  // namespace
