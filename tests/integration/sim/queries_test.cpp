// SPDX-License-Identifier: Apache-2.0
// The library's link status and SCSI operations against a real fcpd-sim on
// scenarios/integration.json, over the host platform's sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fcp.h"
#include "sim_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Calls the link status and SCSI functions and checks return codes, filled buffers and printed
// tables against the scenario's known devices. Zero means success, except that fcpGetScsiInquiry
// returns the number of bytes. Negative results are the daemon's status: -4 for an unknown port,
// -5 for a device not reachable there, -6 for a device that gives no data. The SCSI tests also
// check what a failed call leaves in the caller's buffers.
const char kHeader[] =
    "\n       link fail   loss sync   loss sig   prtc err   bad word   crc err\n";

using Queries = simtest::SharedSimTest<simtest::startIntegrationSim>;

TEST_F(Queries, RlsGet) {
  fcp_rls_data rls;
  ASSERT_EQ(fcpRlsGet(1, 0, &rls), 0);
  // Six counters in the order of the table columns, then the device id. Comparing them as raw
  // memory requires the words in host byte order.
  const uint32_t want[7] = {1, 3, 1, 0, 12, 0xffffffff, 0x010100};
  EXPECT_EQ(0, std::memcmp(rls.word, want, sizeof want));
  EXPECT_EQ(fcpRlsGet(2, 1, &rls), 0);
  EXPECT_EQ(rls.word[4], 341u);
  EXPECT_EQ(fcpRlsGet(9, 0, &rls), -4);  // no such port
  EXPECT_EQ(fcpRlsGet(2, 4, &rls), -5);  // gone from the loop
}

TEST_F(Queries, RlsWalkVisitsEveryReachableDevice) {
  struct Step {
    uint32_t port, alpa, link_fail, crc_err;
  };
  std::vector<Step> seen;
  // A key of 0 starts the walk, and each successful call advances it for the next one.
  uint32_t key = 0;
  fcp_rls_next_data next;
  int rc;
  // The limit of 20 ends a walk that never finishes; rc is then still 0 and the check for 1 below
  // fails.
  while ((rc = fcpRlsGetNext(&key, &next)) == 0 && seen.size() < 20) {
    seen.push_back({next.word[0], next.word[1], next.word[2], next.word[3]});
  }
  EXPECT_EQ(rc, 1);
  // Ordered by port, then alpa. Alpa 4 on port 2 and alpa 2 on port 6 are skipped.
  std::vector<Step> want = {
      {1, 0, 1, 0xffffffff}, {2, 1, 0, 4}, {6, 1, 0, 0}, {6, 3, 0, 2}, {6, 4, 0, 0}};
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].port, want[i].port) << i;
    EXPECT_EQ(seen[i].alpa, want[i].alpa) << i;
    EXPECT_EQ(seen[i].link_fail, want[i].link_fail) << i;
    EXPECT_EQ(seen[i].crc_err, want[i].crc_err) << i;
  }
  // Five successes moved the key from 0 to 5; the call that reported the end left it alone.
  EXPECT_EQ(key, 5u);
}

TEST_F(Queries, RlsShow) {
  // The CRC counter 0xffffffff prints unsigned here, but as -1 in fcpRlsDbgInfoShow. A port
  // without devices still gets the header, an unknown port does not.
  struct {
    int32_t port;
    std::string out;
  } cases[] = {
      {1, std::string(kHeader) +
              "0x 0           1           3          1          0         12   4294967295\n\n"},
      // The device gone from the loop and the invalid entry have no row.
      {2, std::string(kHeader) +
              "0x 1           0          27          2          0        341         4\n\n"},
      {7, std::string(kHeader) + "\n"},
      {9, "port 9 is not present\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(simtest::captureStdout([&] { fcpRlsShow(c.port); }), c.out) << "port " << c.port;
  }
}

TEST_F(Queries, RlsDbgInfoShow) {
  // The caller supplies the count, so port 2 with 0 prints "node count = 0" although it has
  // devices. For port 9 the exchange itself succeeds (rc = 0) but brings no bytes.
  struct {
    int32_t port, count;
    std::string out;
  } cases[] = {
      {1, 1,
       std::string(kHeader) +
           "0x 0           1           3          1          0         12        -1\n\n"},
      // Ten asked for, four sent; the entry with status 0 has no row.
      {6, 10,
       std::string(kHeader) +
           "0x 1           0           0          0          0          0         0\n"
           "0x 3           0           0          0          0          0         2\n"
           "0x 4           0           0          0          0          0         0\n\n"},
      {2, 0, "node count = 0\n"},
      {9, 2, "fcpRlsDbgInfoShow: rc = 0, send_rcv_size = 0\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(simtest::captureStdout([&] { fcpRlsDbgInfoShow(c.port, c.count); }), c.out)
        << "port " << c.port;
  }
}

Bytes arrayInquiry() {
  // The explicit length 8 is needed because the literal starts with a zero byte, where a plain C
  // string would end. The 48 characters after it make 56 bytes.
  std::string record = std::string("\x00\x00\x05\x02\x33\x00\x00\x02", 8) +
                       "ARRAYCO FA-4200 RAID    3.10FA42A0113907        ";
  return Bytes(record.begin(), record.end());
}

TEST_F(Queries, GetInqData) {
  uint8_t buf[300];
  std::memset(buf, 0xee, sizeof buf);
  ASSERT_EQ(fcpGetInqData(0x010100, buf, 256), 0);
  Bytes want = arrayInquiry();
  // The function fills the rest of the requested length with zeros: 56 bytes of data, then 200
  // zeros. Byte 256 keeps its 0xee, so nothing is written past that length.
  want.resize(256, 0);
  EXPECT_EQ(Bytes(buf, buf + 256), want);
  EXPECT_EQ(buf[256], 0xee);
  EXPECT_EQ(fcpGetInqData(0x999999, buf, 255), -5);
  EXPECT_EQ(fcpGetInqData(0x0102e8, buf, 255), -5);  // an invalid entry
  EXPECT_EQ(fcpGetInqData(0x010601, buf, 255), -6);  // a device without INQUIRY data
}

TEST_F(Queries, GetScsiInquiry) {
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  ASSERT_EQ(fcpGetScsiInquiry(1, 0, buf), 56);
  EXPECT_EQ(Bytes(buf, buf + 56), arrayInquiry());
  ASSERT_EQ(fcpGetScsiInquiry(2, 1, buf), 36);
  EXPECT_EQ(std::string(buf + 8, buf + 36), "TAPEWRKSTDX4-FC TAPE    B6W1");
  EXPECT_EQ(buf[0], 0x01);
  struct {
    uint32_t port, alpa;
    int status;
  } cases[] = {{2, 4, -6}, {9, 0, -4}, {2, 9, -5}, {2, 0xe8, -5}};
  for (const auto &c : cases) {
    // The fill makes it visible that a failed call clears at least the first four bytes.
    std::memset(buf, 0xee, sizeof buf);
    EXPECT_EQ(fcpGetScsiInquiry(c.port, c.alpa, buf), c.status) << c.port << "/" << c.alpa;
    EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0));
  }
}

TEST_F(Queries, ReportLuns) {
  uint32_t len = 99;
  uint8_t *data = nullptr;
  ASSERT_EQ(fcpReportLuns(0x010100, &len, &data), 0);
  ASSERT_NE(data, nullptr);
  // The list length 24 is three LUNs of 8 bytes, so len is 32 with the header. Flat 260 is 0x104:
  // its high bits join the 0x40 method bits as 0x41, and 0x04 follows.
  Bytes want = {0,    0,    0, 24, 0, 0, 0, 0,   // list length, reserved
                0x40, 0,    0, 0,  0, 0, 0, 0,   // flat 0
                0x40, 1,    0, 0,  0, 0, 0, 0,   // flat 1
                0x41, 0x04, 0, 0,  0, 0, 0, 0};  // flat 260
  EXPECT_EQ(Bytes(data, data + len), want);
  free(data);
  ASSERT_EQ(fcpReportLuns(0x010201, &len, &data), 0);
  EXPECT_EQ(Bytes(data + 8, data + len),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x83, 0x22, 0, 0, 0, 0, 0, 0}));
  free(data);
  struct {
    uint32_t id;
    int status;
  } cases[] = {{0x999999, -5}, {0x0102e8, -5}, {0x010204, -6}, {0x010601, -6}};
  // len and data still hold the previous answer, whose memory is already freed, so the checks
  // prove that a failure resets both.
  for (const auto &c : cases) {
    EXPECT_EQ(fcpReportLuns(c.id, &len, &data), c.status) << std::hex << c.id;
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(data, nullptr);
  }
}

TEST_F(Queries, GetDevTypes) {
  fcp_dev_type types[5];
  std::memset(types, 0xaa, sizeof types);
  ASSERT_EQ(fcpGetDevTypes(types, 5), 0);
  // Bytes 0 to 3 are the device id, byte 4 the device type, byte 6 the port and byte 7 the alpa.
  // The last two elements stand for no device; the 0xaa fill shows that they are written too.
  const uint8_t want[5][8] = {{0x00, 0x01, 0x01, 0x00, 0x00, 0, 1, 0x00},
                              {0x00, 0x01, 0x02, 0x01, 0x01, 0, 2, 0x01},
                              {0x00, 0x01, 0x02, 0x04, 0x00, 0, 2, 0x04},
                              {0, 0, 0, 0, 0x1f, 3, 0, 0},
                              {0, 0, 0, 0, 0x1f, 3, 0, 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Bytes(types[i].bytes, types[i].bytes + 8), Bytes(want[i], want[i] + 8)) << i;
  }
  EXPECT_EQ(fcpGetDevTypes(types, 0), -1);  // an empty answer
}

}  // namespace
