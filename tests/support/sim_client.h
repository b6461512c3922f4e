// SPDX-License-Identifier: Apache-2.0
// The library in the test's own process as a client of a harness daemon.
// Header only: the test links the host platform it wants (shared, or static
// for the allocation tests), and the harness links none.
#ifndef FCP_TESTS_SIM_CLIENT_H
#define FCP_TESTS_SIM_CLIENT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fcp_host.h"
#include "sim_harness.h"

namespace simtest {

// Points this process's library at platform directory dir (FCP_PLATFORM_DIR),
// and drops the calling thread's connections, which belong to the daemon
// before.
inline void usePlatformDir(const std::string &dir) {
  setenv("FCP_PLATFORM_DIR", dir.c_str(), 1);
  fcp_host_release_connections();
}

inline void useInThisProcess(const SimDaemon &sim) {
  usePlatformDir(sim.dir());
}

// A fixture whose tests share one fcpd-sim, started by Start once per suite
// and used by the library in this process.
template <std::unique_ptr<SimDaemon> (*Start)()>
class SharedSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = Start();
    if (sim_ != nullptr) {
      useInThisProcess(*sim_);
    }
  }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_NE(sim_, nullptr); }
  inline static std::unique_ptr<SimDaemon> sim_;
};

}  // namespace simtest

#endif  // FCP_TESTS_SIM_CLIENT_H
