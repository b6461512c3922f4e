// SPDX-License-Identifier: Apache-2.0
// A monitored fabric: FCP_BENCH_SWITCHES switches (default 64), each an
// fcpd-sim with one fcp-exporter, all scraped every second by one real
// Prometheus. Per devices-per-switch count, after FCP_BENCH_SECONDS of
// scraping (default 20): the scrape's duration as Prometheus measures it
// (scrape_duration_seconds: serving the last collection over HTTP) and the
// collection's as the exporter measures it (fcp_collection_duration_seconds: the
// exchanges with the daemon), median and p99 per switch, and the collection's
// cost per device. See README.md here.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launch.h"
#include "prom_harness.h"
#include "bench_env.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 10000;
constexpr int kLoopDevices = 126;  // the AL_PAs of one arbitrated loop

int envInt(const char *name, int fallback, int min, int max) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return fallback;
  char *end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < min || n > max) {
    std::fprintf(stderr, "%s: %s is not a number %d..%d; using %d\n", name, v, min, max, fallback);
    return fallback;
  }
  return static_cast<int>(n);
}

// A switch whose devices fill L_Ports of up to a full loop each: 252 devices
// are two full loops. One CRC counter a port climbs, so rates move.
std::string fabricScenario(int devices) {
  nlohmann::ordered_json ports = nlohmann::ordered_json::array();
  for (int port = 0; port * kLoopDevices < devices; ++port) {
    int here = std::min(kLoopDevices, devices - port * kLoopDevices);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < here; ++i) {
      int alpa = i + 1;
      char id[16];
      std::snprintf(id, sizeof id, "0x01%02x%02x", port, alpa);
      nlohmann::ordered_json crc = i == 0 ? nlohmann::ordered_json{{"value", 0}, {"per_second", 1}}
                                          : nlohmann::ordered_json(i);
      list.push_back(
          {{"device_id", id},
           {"alpa", alpa},
           {"detail", "NL_Port"},
           {"rls",
            {{"link_fail", 0},
             {"loss_sync", 1},
             {"loss_sig", 0},
             {"prtc_err", 0},
             {"bad_word", 3},
             {"crc_err", crc}}},
           {"inquiry",
            {{"type", 0}, {"vendor", "DISKCO"}, {"product", "DK-900 FC"}, {"revision", "0412"}}}});
    }
    ports.push_back({{"port", port}, {"kind", "L_Port"}, {"devices", list}});
  }
  return nlohmann::ordered_json{{"switch", {{"domain", 1}}}, {"ports", ports}}.dump(1);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty())
    return NAN;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// The samples of each series of a range query, by the label that tells the
// switches apart.
std::map<std::string, std::vector<double>> samplesBy(const nlohmann::json &data,
                                                     const char *label) {
  std::map<std::string, std::vector<double>> out;
  for (const auto &series : data["result"]) {
    std::vector<double> &v = out[series["metric"].value(label, "")];
    for (const auto &point : series["values"])
      v.push_back(std::stod(point[1].get<std::string>()));
  }
  return out;
}

struct Figures {
  double median_of_medians = NAN;  // the middle switch's median
  double median_p99 = NAN;         // the middle switch's p99
  double worst_p99 = NAN;          // the slowest switch's p99
  size_t samples = 0;
};

Figures perSwitch(const std::map<std::string, std::vector<double>> &by_switch) {
  std::vector<double> medians;
  std::vector<double> p99s;
  Figures f;
  for (const auto &entry : by_switch) {
    medians.push_back(quantile(entry.second, 0.5));
    p99s.push_back(quantile(entry.second, 0.99));
    f.samples += entry.second.size();
  }
  f.median_of_medians = quantile(medians, 0.5);
  f.median_p99 = quantile(p99s, 0.5);
  f.worst_p99 = quantile(p99s, 1.0);
  return f;
}

// The switches, their exporters and the one Prometheus, stopped in reverse.
class Fabric {
 public:
  ~Fabric() {
    if (prom)
      prom->stop();
    for (pid_t pid : exporters_)
      fcpsim::stopSimulator(pid, SIGTERM, kStopTimeoutMs);
    for (pid_t pid : sims_)
      fcpsim::stopSimulator(pid, SIGTERM, kStopTimeoutMs);
    if (!dir_.empty())
      fs::remove_all(dir_);
  }

  // False with *why when any part did not come up.
  bool start(int switches, int devices, std::string *why) {
    std::string tmpl = tempRoot() + "/fcp-fabric-bench-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
      *why = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    dir_ = tmpl;
    // Every switch's socket in one directory, told apart by --switch.
    env_ = std::make_unique<ScopedEnv>("FCP_PLATFORM_DIR", dir_);
    std::string scenario = dir_ + "/fabric.json";
    std::ofstream(scenario) << fabricScenario(devices);

    for (int sw = 1; sw <= switches; ++sw) {
      int ready_fd = -1;
      pid_t pid = fcpsim::spawnSimulator(
          {FCPD_SIM_PATH, "--scenario", scenario, "--switch", std::to_string(sw)}, nullptr, nullptr,
          &ready_fd);
      if (pid < 0) {
        *why = std::string("starting fcpd-sim: ") + std::strerror(errno);
        return false;
      }
      sims_.push_back(pid);
      if (!fcpsim::awaitReady(pid, ready_fd, kStartTimeoutMs, kStopTimeoutMs).ready) {
        *why = "fcpd-sim of switch " + std::to_string(sw) + " did not get ready";
        return false;
      }
    }
    std::vector<std::string> targets;
    std::vector<uint16_t> ports;
    for (int sw = 1; sw <= switches; ++sw) {
      uint16_t port = promtest::freePort();
      std::string listen = "127.0.0.1:" + std::to_string(port);
      if (!spawnExporter(sw, listen, why))
        return false;
      targets.push_back(listen);
      ports.push_back(port);
    }
    for (size_t i = 0; i < ports.size(); ++i) {
      if (!awaitServing(ports[i])) {
        *why = "fcp-exporter of switch " + std::to_string(i + 1) + " did not serve; see " + dir_;
        return false;
      }
    }
    prom = promtest::PrometheusServer::start({targets, {}}, why);
    return prom != nullptr;
  }

  std::unique_ptr<promtest::PrometheusServer> prom;

 private:
  bool spawnExporter(int sw, const std::string &listen, std::string *why) {
    std::vector<std::string> args = {
        FCP_EXPORTER_PATH, "--switch", std::to_string(sw), "--interval", "1", "--listen", listen};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir_ + "/exporter-" + std::to_string(sw) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      *why = std::string("starting fcp-exporter: ") + std::strerror(rc);
      return false;
    }
    exporters_.push_back(pid);
    return true;
  }

  static bool awaitServing(uint16_t port) {
    auto end = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (Clock::now() < end) {
      std::string error;
      auto r = promtest::httpGet("127.0.0.1", port, "/metrics", 1000, &error);
      if (r && r->status == 200)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_;
  std::unique_ptr<ScopedEnv> env_;  // the platform directory, put back as it was
  std::vector<pid_t> sims_;
  std::vector<pid_t> exporters_;
};

void BM_Fabric(benchmark::State &state) {
  const int switches = envInt("FCP_BENCH_SWITCHES", 64, 1, 1000);
  const int seconds = envInt("FCP_BENCH_SECONDS", 20, 5, 3600);
  const int devices = static_cast<int>(state.range(0));
  Fabric fabric;
  std::string why;
  if (!fabric.start(switches, devices, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Scraping from the first sample on, every switch up with all its devices.
  const std::string all_devices =
      "count(fcp_invalid_crc_total) == " + std::to_string(switches * devices) +
      " and count(fcp_up == 1) == " + std::to_string(switches);
  auto one = [](const nlohmann::json &r) { return r.size() == 1; };
  if (!fabric.prom->queryUntil(all_devices, one, kStartTimeoutMs * 2, &why)) {
    state.SkipWithError(("the fabric was not all up: " + why).c_str());
    return;
  }

  for (auto _ : state) {
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }

  const std::string window = "[" + std::to_string(seconds) + "s]";
  auto served = fabric.prom->query("scrape_duration_seconds{job=\"fcp\"}" + window, &why);
  auto collected = fabric.prom->query("fcp_collection_duration_seconds" + window, &why);
  auto up = fabric.prom->query("min_over_time(fcp_up" + window + ")", &why);
  if (!served || !collected || !up) {
    state.SkipWithError(("querying Prometheus: " + why).c_str());
    return;
  }
  for (const auto &series : (*up)["result"]) {
    if (series["value"][1] != "1") {
      state.SkipWithError("a switch went down while scraped");
      return;
    }
  }
  Figures s = perSwitch(samplesBy(*served, "instance"));
  Figures c = perSwitch(samplesBy(*collected, "switch"));
  state.counters["switches"] = switches;
  state.counters["scrape_med_ms"] = s.median_of_medians * 1e3;
  state.counters["scrape_p99_ms"] = s.median_p99 * 1e3;
  state.counters["scrape_worst_p99_ms"] = s.worst_p99 * 1e3;
  state.counters["collect_med_ms"] = c.median_of_medians * 1e3;
  state.counters["collect_p99_ms"] = c.median_p99 * 1e3;
  state.counters["collect_worst_p99_ms"] = c.worst_p99 * 1e3;
  state.counters["collect_us_per_dev"] = c.median_of_medians * 1e6 / devices;
  state.counters["scrape_us_per_dev"] = s.median_of_medians * 1e6 / devices;
  state.counters["samples"] = static_cast<double>(s.samples);
}

// Devices per switch: one, a partly filled loop, a full loop, two full loops.
BENCHMARK(BM_Fabric)
    ->ArgName("devices")
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {1, 32, 126, 252});
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
