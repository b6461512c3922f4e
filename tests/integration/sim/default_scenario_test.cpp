// SPDX-License-Identifier: Apache-2.0
// The demo's switch, scenarios/default.json, through the whole stack: what
// the issue asks of it is there, and every operation works on it.
#include <gtest/gtest.h>

#include <string>

#include "fcp.h"
#include "sim_client.h"

namespace {

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(DefaultScenario, EveryOperationWorksOnTheDemoSwitch) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("default.json"));
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);

  std::string probe = simtest::captureStdout([] {
    for (int32_t port = 0; port <= 4; ++port) {
      fcpProbeShow(port);
    }
  });
  EXPECT_NE(probe.find("port 0 is F-Port and it is online.\n"), std::string::npos);
  EXPECT_NE(probe.find("port 1 is L-Port and it is online.\n"), std::string::npos);
  EXPECT_NE(probe.find("port 2 an F_Port and it is offline.\n"), std::string::npos);
  EXPECT_NE(probe.find("port 3 an L_Port and it is offline.\n"), std::string::npos);
  EXPECT_NE(probe.find("port 4 is not an FL_Port or an F_Port"), std::string::npos);
  EXPECT_EQ(count(probe, "iu_apps_private = "), 2u);

  // The loop: a device gone from it, an invalid entry, non-zero counters.
  std::string info = simtest::captureStdout([] { fcpPortInfoShow(1); });
  EXPECT_NE(info.find("0x4: gone\n"), std::string::npos);
  EXPECT_NE(info.find("alpa=e8:invalid status=3\n"), std::string::npos);
  EXPECT_NE(info.find("0x 1           0          27          2          0        341         4\n"),
            std::string::npos)
      << info;

  uint32_t key = 0;
  fcp_rls_next_data next;
  int steps = 0;
  while (fcpRlsGetNext(&key, &next) == 0 && steps < 100) {
    ++steps;
  }
  EXPECT_EQ(steps, 5);

  // A disk and a tape drive; LUNs in flat, peripheral and logical unit form.
  uint8_t inq[FCP_SCSI_INQUIRY_BUF_SIZE];
  ASSERT_EQ(fcpGetScsiInquiry(0, 0, inq), 56);
  EXPECT_EQ(inq[0], 0x00);
  ASSERT_GT(fcpGetScsiInquiry(1, 8, inq), 0);
  EXPECT_EQ(inq[0], 0x01);
  EXPECT_EQ(fcpGetInqData(0x010108, inq, 255), 0);
  struct {
    uint32_t id;
    uint8_t method;
  } luns[] = {{0x010000, 0x40}, {0x010101, 0x00}, {0x01010f, 0x80}};
  for (const auto &l : luns) {
    uint32_t len = 0;
    uint8_t *data = nullptr;
    ASSERT_EQ(fcpReportLuns(l.id, &len, &data), 0);
    ASSERT_GE(len, 16u);
    EXPECT_EQ(data[8] & 0xc0, l.method);
    free(data);
  }
  fcp_dev_type types[5];
  EXPECT_EQ(fcpGetDevTypes(types, 5), 0);

  std::string log = simtest::captureStdout([] { fcpLogShow(); });
  EXPECT_GE(count(log, "\n"), 2u + 40u);
  EXPECT_EQ(count(log, " NA "), 0u);  // every event has a name
}

}  // namespace
