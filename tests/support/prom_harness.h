// SPDX-License-Identifier: Apache-2.0
// Tests against a real Prometheus: a plain HTTP/1.0 GET over a TCP socket
// (what a scraper sends), and the Prometheus server from the system started
// on a free port with a generated configuration, queried through its HTTP API.
#ifndef FCP_TESTS_PROM_HARNESS_H
#define FCP_TESTS_PROM_HARNESS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace promtest {

struct HttpResponse {
  int status = 0;
  std::string headers;  // the header lines, without the status line
  std::string body;
};

// GET path from host:port; nullopt with the reason in *error when the
// connection, the request or the reply fails or takes longer than timeout_ms.
std::optional<HttpResponse> httpGet(const std::string &host, uint16_t port, const std::string &path,
                                    int timeout_ms, std::string *error);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t freePort();

class PrometheusServer {
 public:
  struct Options {
    std::vector<std::string> targets;     // "host:port" scraped every second, job "fcp"
    std::vector<std::string> rule_files;  // evaluated every second
  };

  // Starts the server in a new temporary directory (configuration, storage,
  // log) and waits until it reports ready. Null with the reason in *error.
  static std::unique_ptr<PrometheusServer> start(const Options &options, std::string *error);
  // The same with scrape_configs, when not empty, as the configuration's
  // list of jobs itself (YAML under the key) in place of options.targets.
  static std::unique_ptr<PrometheusServer> start(const Options &options,
                                                 const std::string &scrape_configs,
                                                 std::string *error);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer &) = delete;
  PrometheusServer &operator=(const PrometheusServer &) = delete;

  // An instant query through /api/v1/query: the "data" object of a
  // successful reply ({"resultType": ..., "result": [...]}), else nullopt
  // with the reason in *error.
  std::optional<nlohmann::json> query(const std::string &promql, std::string *error);

  // Repeats query(promql) until done(result array) holds or timeout_ms
  // passes; the last result array (nullopt when the last query failed).
  std::optional<nlohmann::json> queryUntil(const std::string &promql,
                                           const std::function<bool(const nlohmann::json &)> &done,
                                           int timeout_ms, std::string *error);

  // SIGTERM, then SIGKILL if it does not exit within 10 s; removes the
  // directory. The destructor does it too.
  void stop();

  uint16_t port() const { return port_; }
  const std::string &dir() const { return dir_; }
  std::string log() const;  // what the server wrote

 private:
  PrometheusServer() = default;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string dir_;
};

// The value of the sample in an instant-vector result whose labels include
// all of labels; nullopt when none matches.
std::optional<double> sampleValue(const nlohmann::json &result,
                                  const std::vector<std::pair<std::string, std::string>> &labels);

}  // namespace promtest

#endif  // FCP_TESTS_PROM_HARNESS_H
