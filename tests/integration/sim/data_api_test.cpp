// SPDX-License-Identifier: Apache-2.0
// The data API against a real fcpd-sim on scenarios/integration.json: what
// the displays print of each port and of the log, as native values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fcp.h"
#include "sim_client.h"

namespace {

using DataApi = simtest::SharedSimTest<simtest::startIntegrationSim>;

TEST_F(DataApi, PortRecordsOfOnlineAndRefusedPorts) {
  for (auto query : {fcpProbeStatusGet, fcpPortInfoGet}) {
    fcp_port_info p;
    fcp_reply reply;
    ASSERT_EQ(query(2, &p, &reply), FCP_OK);
    EXPECT_EQ(p.port_status, 2u);
    EXPECT_EQ(p.data_entry_count, 3);
    EXPECT_EQ(p.portnum, 2);
    EXPECT_EQ(p.probestate, 6);
    EXPECT_EQ(p.pmap[0], 0x76000000u);
    EXPECT_EQ(p.pmap[3], 1u);
    EXPECT_EQ(p.outstanding_ius, 2);
    EXPECT_EQ(p.probing_tov, 5000);
    EXPECT_EQ(p.probing_count, 3);
    EXPECT_EQ(p.probing_next, 4);
    EXPECT_EQ(p.successful_plogis, 2);
    EXPECT_EQ(p.successful_logos, 1);
    EXPECT_EQ(p.nodes_probed, 3);
    EXPECT_EQ(reply.size, 80u);
    free(reply.bytes);

    // Offline F_Port, offline L_Port, neither kind, and no such port.
    const std::pair<int32_t, int32_t> refused[] = {{3, -3}, {4, -2}, {5, -1}, {9, -1}};
    for (const auto &r : refused) {
      EXPECT_EQ(query(r.first, &p, &reply), FCP_ERR_STATUS) << "port " << r.first;
      EXPECT_EQ(reply.daemon_status, r.second) << "port " << r.first;
      EXPECT_EQ(reply.size, 8u);
      free(reply.bytes);
    }
  }
}

TEST_F(DataApi, DeviceEntriesValidOrNot) {
  fcp_device_entry *list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(fcpDeviceEntriesGet(2, &list, &n, nullptr), FCP_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(list[0].device_id, 0x010201u);
  EXPECT_EQ(list[0].alpa, 1);
  EXPECT_EQ(list[0].status, FCP_DEVICE_ENTRY_VALID);
  EXPECT_STREQ(list[0].detail_text, "NL_Port");
  EXPECT_STREQ(list[0].device_name, "TAPEWRKSTDX4-FC TAPE    B6W1");
  EXPECT_STREQ(list[1].detail_text, "gone");
  EXPECT_EQ(list[2].alpa, 0xe8);
  EXPECT_EQ(list[2].status, 3);
  free(list);

  EXPECT_EQ(fcpDeviceEntriesGet(9, &list, &n, nullptr), FCP_OK);  // the daemon's empty list
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST_F(DataApi, IuRecordsUpToWhatTheDaemonHolds) {
  fcp_iu_record *list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(fcpIuRecordsGet(2, 2, &list, &n, nullptr), FCP_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(list[0].iu_apps_private, 0x00010201u);
  EXPECT_EQ(list[0].bytes[0], 0x22);
  EXPECT_EQ(list[1].iu_apps_private, 0xabcdefu);
  free(list);
  // Five announced, three held.
  ASSERT_EQ(fcpIuRecordsGet(6, 5, &list, &n, nullptr), FCP_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(list[2].iu_apps_private, 3u);
  free(list);
}

TEST_F(DataApi, RlsTableAsTheDisplayReadsIt) {
  fcp_rls_entry *list = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(fcpRlsTableGet(1, &list, &n, nullptr, nullptr), FCP_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(list[0].valid, 1);
  EXPECT_EQ(list[0].link_fail, 1u);
  EXPECT_EQ(list[0].loss_sync, 3u);
  EXPECT_EQ(list[0].loss_sig, 1u);
  EXPECT_EQ(list[0].prtc_err, 0u);
  EXPECT_EQ(list[0].bad_word, 12u);
  EXPECT_EQ(list[0].crc_err, 0xffffffffu);
  free(list);

  // The device gone from the loop comes as an element that is not valid.
  ASSERT_EQ(fcpRlsTableGet(2, &list, &n, nullptr, nullptr), FCP_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(list[0].bad_word, 341u);
  EXPECT_EQ(list[1].valid, 0);
  free(list);

  // As the port display asks it, with the record's count: port 6 announces
  // ten entries and holds four.
  ASSERT_EQ(fcpRlsListGet(6, 10, &list, &n, nullptr), FCP_OK);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(list[1].valid, 0);  // the entry whose status is not valid
  EXPECT_EQ(list[2].crc_err, 2u);
  free(list);

  fcp_reply count_reply, list_reply;
  EXPECT_EQ(fcpRlsTableGet(7, &list, &n, &count_reply, &list_reply), FCP_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(list_reply.opcode, 0);  // a count of 0: no list asked
  free(count_reply.bytes);
  EXPECT_EQ(fcpRlsTableGet(9, &list, &n, &count_reply, &list_reply), FCP_ERR_STATUS);
  EXPECT_EQ(count_reply.daemon_status, -4);
  free(count_reply.bytes);
}

TEST(DataApiLog, EntriesWalkAndLoggingBackOn) {
  auto sim = simtest::SimDaemon::start(simtest::scenarioPath("integration.json"));
  ASSERT_NE(sim, nullptr);
  simtest::useInThisProcess(*sim);
  fcp_log_entry *list = nullptr;
  uint32_t n = 0, flags = 0;
  ASSERT_EQ(fcpLogEntriesGet(100, &list, &n, &flags, nullptr), FCP_OK);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(list[0].timeStamp[2], 9);  // hours
  EXPECT_EQ(list[0].msec, 42u);
  EXPECT_EQ(list[0].event, 1);
  EXPECT_EQ(list[0].port, 12);
  EXPECT_EQ(list[0].fileLine, 3u << 24 | 345);
  EXPECT_EQ(list[0].arg4, 0xfedcba98u);
  EXPECT_EQ(list[2].event, 99);
  EXPECT_EQ(list[2].port, -1);

  // One entry at a time, by the cursor of the one before.
  std::vector<fcp_log_entry> walked;
  fcp_log_entry e;
  uint32_t at_end = 0;
  for (const uint32_t *after = nullptr; walked.size() < 10; after = &walked.back().cursor) {
    ASSERT_EQ(fcpLogGetNext(after, &e, &at_end, nullptr), FCP_OK);
    if (at_end != 0)
      break;
    walked.push_back(e);
  }
  ASSERT_EQ(walked.size(), 3u);
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(walked[i].cursor, list[i].cursor);
    EXPECT_EQ(walked[i].arg0, list[i].arg0);
  }
  free(list);

  // At most max, and logging is on again afterwards: a fresh INQUIRY adds
  // its two events.
  ASSERT_EQ(fcpLogEntriesGet(2, &list, &n, &flags, nullptr), FCP_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(flags, FCP_LOG_AT_MAX);
  free(list);
  uint8_t buf[FCP_SCSI_INQUIRY_BUF_SIZE];
  ASSERT_GT(fcpGetScsiInquiry(1, 0, buf), 0);
  ASSERT_EQ(fcpLogEntriesGet(100, &list, &n, &flags, nullptr), FCP_OK);
  EXPECT_EQ(n, 5u);
  free(list);
}

}  // namespace
