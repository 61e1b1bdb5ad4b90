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
  void SetUp() override { MailWatch::SetClock([] { return gNow.load(); }); }
  void TearDown() override { MailWatch::SetClock(nullptr); }
};

// The fetching connection of account 1 waits on another thread until told.
class OtherConnection {
 public:
  OtherConnection(int account, int64_t heard) : thread_([this, account, heard] {
    std::atomic<int64_t> last{0};
    MailWatch watch(account, &last);
    MailWatch::WaitBegins();
    waiting_.Set();
    end_.Wait(-1);
    MailWatch::WaitEnds();
    if (heard >= 0) {
      gNow = heard;
      MailWatch::Heard();
      heardAt_ = last.load();
    }
  }) {
    waiting_.Wait(-1);
  }
  // Its wait ends (with a byte at `heard`, when not negative).
  int64_t End() {
    end_.Set();
    thread_.join();
    return heardAt_;
  }

 private:
  koEvent waiting_;
  koEvent end_;
  int64_t heardAt_ = -1;
  std::thread thread_;
};

TEST_F(MailWatchTest, TheSilenceOfAnAccountIsItsLongestWaitAndOutlivesAHandOver) {
  gNow = 1000;
  MailWatch walk(1);
  EXPECT_EQ(-1, MailWatch::SilentMs(1));
  OtherConnection fetcher(1, -1);
  OtherConnection elsewhere(2, -1);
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

TEST_F(MailWatchTest, BytesAreStampedOnlyForTheThreadThatAskedAndNoAccountIsNamedWithoutAWatch) {
  EXPECT_EQ(0, MailWatch::ThreadAccount());
  // Without an object on the thread the driver's reports go nowhere.
  MailWatch::WaitBegins();
  MailWatch::Heard();
  EXPECT_EQ(-1, MailWatch::SilentMs(0));
  {
    MailWatch walk(7);
    EXPECT_EQ(7, MailWatch::ThreadAccount());
    OtherConnection fetcher(7, 5000);
    EXPECT_EQ(5000, fetcher.End());
  }
  EXPECT_EQ(0, MailWatch::ThreadAccount());
}

}  // namespace
