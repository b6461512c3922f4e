// SPDX-License-Identifier: Apache-2.0
// The probe and port displays and the port debug control against a real
// fcpd-sim on scenarios/integration.json: output compared with the text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fcp.h"
#include "fcp_platform.h"
#include "sim_client.h"

namespace {

// Runs the probe display, the port display and the debug control against the simulated daemon,
// captures what each writes to stdout and compares the whole text, so that one changed blank or
// newline fails a test. The two header constants hold text that several expectations share, and
// iuLines builds the part of the probe output that the platform's iu_show prints. Ports 1, 2, 6
// and 7 answer with a record. Ports 3, 4, 5 and 9 are refused and exercise the error paths.
const char kRlsHeader[] =
    "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";
// Printed by the probe display only; the port display lists its devices without a heading. The
// leading newline belongs to the text, so a blank line separates the list from the counters or IU
// records before it.
const char kDevicesHeader[] = "\nlist of devices(may include old devices on the loop):\n";

using Displays = simtest::SharedSimTest<simtest::startIntegrationSim>;

// What the platform prints for an IU record whose apps_private word (and
// first eight bytes) the scenario gives.
std::string iuLines(std::vector<uint8_t> head, uint32_t apps_private, const char *hex) {
  // Bytes that neither head nor apps_private sets stay zero, so an expectation names only what the
  // scenario gives. std::copy does not check bounds: head must fit into FCP_IU_RECORD_SIZE bytes.
  std::vector<uint8_t> iu(FCP_IU_RECORD_SIZE, 0);
  std::copy(head.begin(), head.end(), iu.begin());
  // The word sits at offset 64, most significant byte first: 0x00010201 becomes 00 01 02 01.
  // Storing it by shifts keeps this order on any host.
  iu[64] = static_cast<uint8_t>(apps_private >> 24);
  iu[65] = static_cast<uint8_t>(apps_private >> 16);
  iu[66] = static_cast<uint8_t>(apps_private >> 8);
  iu[67] = static_cast<uint8_t>(apps_private);
  // Calling iu_show for the expected text ties the test to the bytes the display hands over, not
  // to the platform's dump layout. The hex digits come as a separate literal, without leading
  // zeros, so that the number's format is checked independently of the value.
  return simtest::captureStdout([&] { iu_show(iu.data()); }) + "iu_apps_private = 0x" + hex + "\n";
}

TEST_F(Displays, ProbeShowOfOnlinePorts) {
  // Each counter is left-aligned and padded to eleven characters, "2000" with seven blanks and "1"
  // with ten, so the trailing blanks in these literals count. The map words are zero-padded to
  // eight digits. With no IU outstanding, the device list follows the counters directly.
  EXPECT_EQ(simtest::captureStdout([] { fcpProbeShow(1); }),
            std::string("\n\n"
                        "port 1 is F-Port and it is online.\n"
                        "nodes probed:        1          \n"
                        "successful PLOGIs:   1          \n"
                        "successful PRLIs:    1          \n"
                        "successful INQUIRies:1          \n"
                        "successful LOGOs:    0          \n"
                        "outstanding IUs:     0          \n"
                        "probing state:       4          \n"
                        "probing TOV:         2000       \n"
                        "probing count:       1          \n"
                        "probing next:        0          \n"
                        "pmap:                0x80000000, 0x00000000, 0x00000000, 0x00000000\n"
                        "update map:          0x00000000, 0x00000000, 0x00000000, 0x00000001\n"
                        "\n") +
                kDevicesHeader + "0x10100: ARRAYCO FA-4200 RAID    3.10\n\n\n");

  // Two IU records; the device gone from the loop is still listed, the
  // invalid entry is not.
  EXPECT_EQ(simtest::captureStdout([] { fcpProbeShow(2); }),
            std::string("\n\n"
                        "port 2 is L-Port and it is online.\n"
                        "nodes probed:        3          \n"
                        "successful PLOGIs:   2          \n"
                        "successful PRLIs:    2          \n"
                        "successful INQUIRies:1          \n"
                        "successful LOGOs:    1          \n"
                        "outstanding IUs:     2          \n"
                        "probing state:       6          \n"
                        "probing TOV:         5000       \n"
                        "probing count:       3          \n"
                        "probing next:        4          \n"
                        "pmap:                0x76000000, 0x00000000, 0x00000000, 0x00000001\n"
                        "update map:          0x00000000, 0x00000000, 0x00000000, 0x00000000\n"
                        "\n") +
                iuLines({0x22, 0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x00}, 0x00010201, "10201") +
                iuLines({}, 0xabcdef, "abcdef") + kDevicesHeader +
                "0x10201: TAPEWRKSTDX4-FC TAPE    B6W1\n"
                "0x10204: NORDISK ND300-10K FC    0C02\n"
                "\n\n");
}

// The counter line repeats the announced 5, while only the three records that arrived are dumped.
// Of the four entries received, 0x10602 has a status that is not valid and is left out, which
// leaves three device lines.
TEST_F(Displays, ProbeShowClampsToWhatArrived) {
  // Five IUs and ten entries announced; three records and four entries sent.
  // Each counter has a value of its own, so that reading one field for
  // another shows.
  EXPECT_EQ(simtest::captureStdout([] { fcpProbeShow(6); }),
            std::string("\n\n"
                        "port 6 is L-Port and it is online.\n"
                        "nodes probed:        4          \n"
                        "successful PLOGIs:   21         \n"
                        "successful PRLIs:    22         \n"
                        "successful INQUIRies:23         \n"
                        "successful LOGOs:    24         \n"
                        "outstanding IUs:     5          \n"
                        "probing state:       7          \n"
                        "probing TOV:         11         \n"
                        "probing count:       12         \n"
                        "probing next:        13         \n"
                        "pmap:                0x00000000, 0x00000000, 0x00000000, 0x00000000\n"
                        "update map:          0x00000000, 0x00000000, 0x00000000, 0x00000000\n"
                        "\n") +
                iuLines({}, 1, "1") + iuLines({}, 2, "2") + iuLines({}, 3, "3") + kDevicesHeader +
                "0x10601: first\n"
                "0x10603: third\n"
                "0x10604: fourth\n"
                "\n\n");
}

// The daemon refuses each of these ports, and the display turns the refusal into one sentence.
// Port 5 exists but is of neither kind and port 9 does not exist; both give the same wording, so
// the output does not tell them apart.
TEST_F(Displays, ProbeShowOfPortsThatCannotBeProbed) {
  struct {
    int32_t port;
    const char *line;
  } cases[] = {
      {3, "port 3 an F_Port and it is offline.\n"},
      {4, "port 4 an L_Port and it is offline.\n"},
      {5, "\n\tport 5 is not an FL_Port or an F_Port\n\n"},
      {9, "\n\tport 9 is not an FL_Port or an F_Port\n\n"},
  };
  // The two leading newlines appear even for a refused port, ahead of the message. No counters, IU
  // records or device heading may follow it, which comparing the complete output proves.
  for (const auto &c : cases) {
    EXPECT_EQ(simtest::captureStdout([&] { fcpProbeShow(c.port); }), std::string("\n\n") + c.line);
  }
}

TEST_F(Displays, PortInfoShow) {
  // A valid entry takes two lines: the full device id with the device name, then the alpa with the
  // detail text. Map words are not padded here, unlike in the probe display. The CRC counter
  // 0xffffffff appears as -1 because this table prints it signed.
  EXPECT_EQ(simtest::captureStdout([] { fcpPortInfoShow(1); }),
            std::string("\n\n"
                        "port_status: 0x1\n"
                        "data_entry_count: 1\n"
                        "portnum: 1\n"
                        "probestate: 4\n"
                        "pmap: [0x80000000][0x0][0x0][0x0]\n"
                        "updatepmap: [0x0][0x0][0x0][0x1]\n"
                        "nodes probed:\t\t1\n"
                        "successful PLOGIs:\t1\n"
                        "successful PRLIs:\t1\n"
                        "successful INQUIRies:\t1\n"
                        "successful LOGOs:\t0\n"
                        "outstanding IUs:\t0\n"
                        "0x10100: ARRAYCO FA-4200 RAID    3.10\n"
                        "0x0: N_Port\n"
                        "\n\n") +
                kRlsHeader +
                "0x 0           1           3          1          0         12        -1\n\n");

  // Three entries give three different results. The device at alpa 1 has its two lines and a
  // counter row. The one marked gone keeps its two lines but has no row, since its link status
  // element is not valid. The entry with status 3 is reduced to its alpa and status.
  EXPECT_EQ(simtest::captureStdout([] { fcpPortInfoShow(2); }),
            std::string("\n\n"
                        "port_status: 0x2\n"
                        "data_entry_count: 3\n"
                        "portnum: 2\n"
                        "probestate: 6\n"
                        "pmap: [0x76000000][0x0][0x0][0x1]\n"
                        "updatepmap: [0x0][0x0][0x0][0x0]\n"
                        "nodes probed:\t\t3\n"
                        "successful PLOGIs:\t2\n"
                        "successful PRLIs:\t2\n"
                        "successful INQUIRies:\t1\n"
                        "successful LOGOs:\t1\n"
                        "outstanding IUs:\t2\n"
                        "0x10201: TAPEWRKSTDX4-FC TAPE    B6W1\n"
                        "0x1: NL_Port\n"
                        "0x10204: NORDISK ND300-10K FC    0C02\n"
                        "0x4: gone\n"
                        "alpa=e8:invalid status=3\n"
                        "\n\n") +
                kRlsHeader +
                "0x 1           0          27          2          0        341         4\n\n");

  // With an entry count of 0 the link status table is not started: "node count = 0" takes the
  // place of the header, and the two newlines that otherwise close the device lines are missing as
  // well.
  EXPECT_EQ(simtest::captureStdout([] { fcpPortInfoShow(7); }),
            "\n\n"
            "port_status: 0x1\n"
            "data_entry_count: 0\n"
            "portnum: 7\n"
            "probestate: 0\n"
            "pmap: [0x0][0x0][0x0][0x0]\n"
            "updatepmap: [0x0][0x0][0x0][0x0]\n"
            "nodes probed:\t\t0\n"
            "successful PLOGIs:\t0\n"
            "successful PRLIs:\t0\n"
            "successful INQUIRies:\t0\n"
            "successful LOGOs:\t0\n"
            "outstanding IUs:\t0\n"
            "node count = 0\n");

  // The error reply of an offline port is not a record.
  EXPECT_EQ(simtest::captureStdout([] { fcpPortInfoShow(3); }), "\n\nsend_rcv_size=8\n");
}

TEST_F(Displays, PortDbgCtrl) {
  // Success prints nothing, for control value 1 as for 0, so an empty capture is the only sign
  // that both calls were accepted.
  EXPECT_EQ(simtest::captureStdout([] {
              fcpPortDbgCtrl(1, 1);
              fcpPortDbgCtrl(1, 0);
            }),
            "");
  // The number in brackets tells the causes apart, as the sentence is the same for both: -4 for a
  // port that does not exist, -1 below for control value 7 on a port that does.
  EXPECT_EQ(simtest::captureStdout([] { fcpPortDbgCtrl(9, 1); }),
            "error in disabling updates [-4]\n");
  EXPECT_EQ(simtest::captureStdout([] { fcpPortDbgCtrl(1, 7); }),
            "error in disabling updates [-1]\n");
}

}  // namespace
