// SPDX-License-Identifier: Apache-2.0
// The exporter's chain end to end without the exporter: a prometheus-cpp
// registry served by the exporter's HTTP server (libmicrohttpd) on a real
// TCP port, read as a scraper reads it, then scraped and queried through the
// real Prometheus.
// On the target build this runs the cross-built libraries under the emulator.
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <filesystem>
#include <memory>
#include <string>

#include "http.h"
#include "prom_harness.h"

namespace {

using promtest::httpGet;
using promtest::PrometheusServer;
using promtest::sampleValue;

// Each test gets its own registry and its own HTTP server on a loopback port, so counts from one
// test never show up in another. Tests change the metrics through the references and read them
// back over TCP.
class ExposedRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0: the system picks a free one, the server says which.
    fcpexporter::HttpServer::Options options;
    fcpexporter::ListenAddress any;
    std::string error;
    ASSERT_TRUE(fcpexporter::parseListenAddress("127.0.0.1:0", &any, &error)) << error;
    options.listen = {any};
    // The callback serializes the registry anew whenever it is called, so an increment made after
    // start shows in later replies. It captures this, so the fixture's registry must outlive the
    // server.
    options.metrics = [this] {
      return prometheus::TextSerializer().Serialize(registry_->Collect());
    };
    exposer_ = std::make_unique<fcpexporter::HttpServer>();
    ASSERT_TRUE(exposer_->start(options, &error)) << error;
    auto ports = exposer_->ports();
    ASSERT_EQ(ports.size(), 1u);
    port_ = static_cast<uint16_t>(ports[0]);
    // Zero was only the request for a free port; target() needs the number actually bound.
    ASSERT_NE(port_, 0);
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<prometheus::Registry> registry_ = std::make_shared<prometheus::Registry>();
  // A reference to a counter that the registry owns, so registry_ has to be declared, and thus
  // initialized, before it.
  prometheus::Counter &crc_ = prometheus::BuildCounter()
                                  .Name("fcp_chain_crc_total")
                                  .Help("CRC errors seen")
                                  .Register(*registry_)
                                  .Add({{"port", "1"}, {"alpa", "0x01"}});
  // The label value holds a quote, a backslash and a newline, the three characters that the text
  // format escapes.
  prometheus::Gauge &info_ = prometheus::BuildGauge()
                                 .Name("fcp_chain_info")
                                 .Help("device identity")
                                 .Register(*registry_)
                                 .Add({{"vendor", "A\"B\\C\nD"}});
  // Declared after registry_, so it is destroyed first and its callback is not left with a dead
  // registry.
  std::unique_ptr<fcpexporter::HttpServer> exposer_;
  uint16_t port_ = 0;
};

TEST_F(ExposedRegistry, ServesTheTextExpositionOverTcp) {
  crc_.Increment(3);
  info_.Set(1);
  std::string error;
  auto reply = httpGet("127.0.0.1", port_, "/metrics", 5000, &error);
  ASSERT_TRUE(reply) << error;
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->headers.find("Content-Type: text/plain"), std::string::npos) << reply->headers;
  const std::string &body = reply->body;
  // Labels are kept in a sorted map, so alpa precedes port although the counter was built with
  // port first. The newline that ends each expected line keeps a value of 3 from matching 30.
  for (const char *line : {
           "# HELP fcp_chain_crc_total CRC errors seen\n",
           "# TYPE fcp_chain_crc_total counter\n",
           "fcp_chain_crc_total{alpa=\"0x01\",port=\"1\"} 3\n",
           "# TYPE fcp_chain_info gauge\n",
           // Label values escaped as the format requires.
           "fcp_chain_info{vendor=\"A\\\"B\\\\C\\nD\"} 1\n",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << "missing: " << line << "in:\n" << body;
  }

  auto missing = httpGet("127.0.0.1", port_, "/other", 5000, &error);
  ASSERT_TRUE(missing) << error;
  // A 404 is still a reply, so the request itself has to succeed before the status is checked.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(ExposedRegistry, PrometheusScrapesItAndAnswersQueries) {
  crc_.Increment(3);
  std::string error;
  auto server = PrometheusServer::start({{target()}, {}}, &error);
  ASSERT_NE(server, nullptr) << error;

  auto has = [](double want) {
    return [want](const nlohmann::json &r) { return sampleValue(r, {}) == want; };
  };
  auto up = server->queryUntil("up", has(1), 20000, &error);
  ASSERT_TRUE(up) << error;
  EXPECT_EQ(sampleValue(*up, {{"job", "fcp"}, {"instance", target()}}), 1) << up->dump();

  auto crc = server->queryUntil("fcp_chain_crc_total", has(3), 20000, &error);
  ASSERT_TRUE(crc) << error;
  EXPECT_EQ(sampleValue(*crc, {{"port", "1"}, {"alpa", "0x01"}, {"job", "fcp"}}), 3) << crc->dump();

  // A later value reaches the server on a later scrape.
  crc_.Increment(7);
  // Counters accumulate, so 3 and then 7 give 10. Polling is needed because Prometheus answers
  // from its last scrape, which may still hold 3.
  crc = server->queryUntil("fcp_chain_crc_total", has(10), 20000, &error);
  ASSERT_TRUE(crc) << error;
  EXPECT_EQ(sampleValue(*crc, {}), 10) << crc->dump();

  // The server's own refusal comes back as the reason.
  EXPECT_FALSE(server->query("rate(fcp_chain_crc_total", &error));
  // The unclosed parenthesis makes the expression unparsable, which Prometheus answers with status
  // 400.
  EXPECT_NE(error.find("HTTP 400"), std::string::npos) << error;
}

TEST_F(ExposedRegistry, StoppedTargetShowsDownAndServerStops) {
  std::string error;
  auto server = PrometheusServer::start({{target()}, {}}, &error);
  ASSERT_NE(server, nullptr) << error;
  // Waiting for 1 first proves that the target was scraped, so the later 0 is a real change.
  auto up = server->queryUntil(
      "up", [](const nlohmann::json &r) { return sampleValue(r, {}) == 1; }, 20000, &error);
  ASSERT_TRUE(up) << error;

  // Only the HTTP server goes; Prometheus itself records up as 0 when a scrape fails.
  exposer_.reset();
  up = server->queryUntil(
      "up", [](const nlohmann::json &r) { return sampleValue(r, {}) == 0; }, 20000, &error);
  ASSERT_TRUE(up) << error;
  EXPECT_EQ(sampleValue(*up, {}), 0) << up->dump();

  // Port and directory are copied out before the stop, so the checks after it do not depend on
  // what the stopped server object still holds.
  const uint16_t port = server->port();
  const std::string dir = server->dir();
  server->stop();
  EXPECT_FALSE(httpGet("127.0.0.1", port, "/-/ready", 1000, &error));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
