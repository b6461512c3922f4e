// SPDX-License-Identifier: Apache-2.0
// PrivateSim in the process that runs it: what it does to the signal
// dispositions while the simulator runs, and what it leaves after stop().
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim_runner.h"

namespace {

namespace fs = std::filesystem;

void callersHandler(int) {}

void (*handlerOf(int sig))(int) {
  struct sigaction sa {};
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

class PrivateSimSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/fcpdiag-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    tmp_ = templ;
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("FCPD_SIM", FCPD_SIM_PATH, 1);
    for (size_t i = 0; i < kNumSignals; ++i) {
      sigaction(kSignals[i], nullptr, &saved_[i]);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < kNumSignals; ++i) {
      sigaction(kSignals[i], &saved_[i], nullptr);
    }
    unsetenv("FCP_PLATFORM_DIR");
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  static constexpr size_t kNumSignals = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kNumSignals];
  fs::path tmp_;
};

// The caller ignores SIGHUP (nohup) and handles SIGTERM itself.
TEST_F(PrivateSimSignals, IgnoredStayIgnoredAndTheRestComeBackAfterStop) {
  signal(SIGHUP, SIG_IGN);
  signal(SIGTERM, callersHandler);
  signal(SIGINT, SIG_DFL);

  fcptools::PrivateSim sim;
  ASSERT_EQ(sim.start(SCENARIO_DIR "/default.json"), 0);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  // Interrupted, fcpdiag cleans up first.
  EXPECT_NE(handlerOf(SIGTERM), callersHandler);
  EXPECT_NE(handlerOf(SIGINT), SIG_DFL);

  EXPECT_EQ(sim.stop(), 0);
  EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
  EXPECT_EQ(handlerOf(SIGTERM), callersHandler);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A start that fails after the handlers went in takes them out again.
TEST_F(PrivateSimSignals, FailedStartRestoresTheDispositions) {
  signal(SIGTERM, callersHandler);
  std::string bad = (tmp_ / "bad.json").string();
  FILE *f = std::fopen(bad.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"switches\": 7}", f);
  std::fclose(f);

  fcptools::PrivateSim sim;
  EXPECT_EQ(sim.start(bad), 2);
  EXPECT_EQ(handlerOf(SIGTERM), callersHandler);
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  fs::remove(bad);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
