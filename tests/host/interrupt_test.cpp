/*
 * Raises real signals in the test process and checks the one pending number the handlers leave
 * behind, which the fixture clears before and after each test because it outlives them.
 */
#include "host/interrupt.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tavo {
namespace {

// Installs the handlers for one test and puts the old dispositions back.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null new action only reads the disposition, so this must precede the install.
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
    ASSERT_TRUE(installInterruptHandlers());
    clearPendingSignal();
  }
  void TearDown() override {
    clearPendingSignal();
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction saved_[3]{};
};

TEST_F(InterruptTest, EachStopSignalIsNotedAndTheProcessGoesOn) {
  for (int signal : kSignals) {
    EXPECT_EQ(pendingSignal(), 0);
    ASSERT_EQ(raise(signal), 0);
    EXPECT_EQ(pendingSignal(), signal);
    clearPendingSignal();
  }
}

TEST_F(InterruptTest, TheFirstSignalIsKept) {
  // raise() returns after the handler has run, so SIGTERM is already pending when SIGINT arrives.
  raise(SIGTERM);
  raise(SIGINT);
  EXPECT_EQ(pendingSignal(), SIGTERM);
}

TEST_F(InterruptTest, HandlerDoesNotRestartSystemCalls) {
  struct sigaction action {};
  sigaction(SIGINT, nullptr, &action);
  // Without SA_RESTART a blocking read fails with EINTR, letting its caller look at the pending
  // signal.
  EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
  // SIGTERM stays blocked while the SIGINT handler runs, so it cannot nest inside it.
  EXPECT_TRUE(sigismember(&action.sa_mask, SIGTERM));
}

}  // namespace
}  // namespace tavo
