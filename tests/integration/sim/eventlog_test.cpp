// SPDX-License-Identifier: Apache-2.0
// The event log against a real fcpd-sim: the dump, and enable, disable,
// clear and show working together with the events the daemon adds when it
// acts on a device.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "fcp.h"
#include "sim_client.h"

namespace {

const char kLogHeader[] =
    "Time Stamp   Event          Port  file&lineno arg0     arg1     arg2     arg3     arg4    \n"
    "======================================================================================\n";

// The dump with the time stamps of live entries masked.
std::string logShow() {
  std::string out = simtest::captureStdout([] { fcpLogShow(); });
  static const std::regex kTime("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ", std::regex::multiline);
  return std::regex_replace(out, kTime, "HH:MM:SS.mmm ");
}

TEST(EventLog, ShowClearAndDeviceEvents) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"));
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  EXPECT_EQ(simtest::captureStdout([] { fcpLogShow(); }),
            std::string(kLogHeader) +
                "09:05:07.042 SndPLOGI       12    3  345      0       :1f      :100     :abc     "
                ":fedcba98\n"
                "09:05:07.061 ElsRsp         12    4  233      0       :2       :1f      :0       "
                ":0       \n"
                "23:59:59.999 NA             -1    1001        1       :2       :3       :4       "
                ":5       \n");

  fcpLogClear();
  EXPECT_EQ(logShow(), kLogHeader);

  // Logging is on again after a dump: a fresh INQUIRY adds its two events.
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  ASSERT_EQ(fcpGetScsiInquiry(1, 0, buf), 56);
  const std::string inquiry_events =
      "HH:MM:SS.mmm SndINQ         1     9  211      0       :10100   :12      :ff      :0       \n"
      "HH:MM:SS.mmm INQRsp         1     9  236      0       :10100   :38      :0       :0       "
      "\n";
  EXPECT_EQ(logShow(), kLogHeader + inquiry_events);

  // While logging is off a REPORT LUNS adds nothing; once on, it does.
  uint32_t len;
  uint8_t *data;
  ASSERT_EQ(fcpLogDisab(1), 0);
  ASSERT_EQ(fcpReportLuns(0x010100, &len, &data), 0);
  free(data);
  ASSERT_EQ(fcpLogEnab(1), 0);
  ASSERT_EQ(fcpReportLuns(0x010100, &len, &data), 0);
  free(data);
  EXPECT_EQ(logShow(),
            kLogHeader + inquiry_events +
                "HH:MM:SS.mmm PrbMsg         1     9  318      0       :10100   :a0      :800     "
                ":0       \n"
                "HH:MM:SS.mmm AsyResp        1     9  341      0       :10100   :a0      :3       "
                ":0       \n");

  // The device gone from the loop: sent, then failed.
  EXPECT_EQ(fcpGetScsiInquiry(2, 4, buf), -6);
  std::string out = logShow();
  EXPECT_NE(out.find("HH:MM:SS.mmm SndINQFail     2     9  244      4       :10204   :fffffffa"),
            std::string::npos)
      << out;
}

TEST(EventLog, FailuresOfTheDump) {
  auto sim = simtest::SimDaemon::startWith(R"({
    "log": {"entries": [{"time": "01:02:03.004", "event": 1}, {"time": "01:02:03.005", "event": 2}]},
    "faults": [
      {"opcode": 12, "action": "status", "status": 5, "times": 1},
      {"opcode": 11, "action": "close", "skip": 1, "times": 1},
      {"opcode": 13, "action": "reply_bytes", "bytes": 0, "skip": 1, "times": 1}
    ]})");
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  // Disabling fails: nothing is read.
  EXPECT_EQ(simtest::captureStdout([] { fcpLogShow(); }), "fcplogshow failed.\n");
  // The second request of the dump fails: the first entry stays, and logging
  // is switched on again (opcode 13, whose second answer will be empty).
  const std::string first =
      "01:02:03.004 SndPLOGI       0     0  0        0       :0       :0       :0       :0       "
      "\n";
  EXPECT_EQ(simtest::captureStdout([] { fcpLogShow(); }), kLogHeader + first);
  // Enabling fails after a complete dump.
  EXPECT_EQ(simtest::captureStdout([] { fcpLogShow(); }),
            kLogHeader + first +
                "01:02:03.005 SndPRLI        0     0  0        0       :0       :0       :0       "
                ":0       \n"
                "fcplogshow failed to complete.\n");
  EXPECT_EQ(fcpLogEnab(1), 0);
}

}  // namespace
