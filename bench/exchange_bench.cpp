// SPDX-License-Identifier: Apache-2.0
// Exchanges against fcpd-sim's logic served by the host platform's server,
// as fcpd-sim serves them (one thread, the default scenario), beside the raw
// floor of platform_bench: an ipcSendRcv, an fcpRlsGet through the library,
// an exporter's whole collection against the number of exchanges it makes,
// and fcpdiag capture of a generated log per entry (one exchange an entry).
// The server's heap allocations a request are counted on its thread. The
// ratios are printed after the table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_reporter.h"
#include "bench_support.h"
#include "capture.h"
#include "collect.h"
#include "fcp.h"
#include "fcp_host.h"
#include "fcp_host_server.h"
#include "fcp_platform.h"
#include "fcp_proto.h"
#include "fcp_sim.h"
#include "fcp_wire.h"

namespace {

class SimResponder {
 public:
  explicit SimResponder(const std::string &scenario = FCP_SCENARIO_DIR "/default.json")
      : daemon_(fcpsim::loadScenarioFile(scenario)), scenario_(fcpsim::loadScenarioFile(scenario)) {
    dir_ = makeDir("sim", "fcp.0.0.FCPIPC.sock", "fcp.0.0.FCPIPC.lock");
    ScopedEnv env("FCP_PLATFORM_DIR", dir_);
    std::string error;
    server_ = fcphost::Server::listen(
        0, 0, "FCPIPC",
        [this](const fcphost::Request &rq, fcphost::Response &resp) {
          exchanges_.fetch_add(1, std::memory_order_relaxed);
          daemon_.handle(rq, resp);
        },
        &error);
    if (!server_) {
      std::fprintf(stderr, "listen: %s\n", error.c_str());
      std::abort();
    }
    thread_ = std::thread([this] {
      pinTo(cores().responder);
      tl_count_allocations = true;
      server_->run();
    });
    for (const auto &port : scenario_.ports) {
      if (!port.devices.empty()) {
        port_ = port.number;
        alpa_ = port.devices.front().alpa;
        break;
      }
    }
  }
  ~SimResponder() {
    fcp_host_release_connections();
    server_->stop();
    thread_.join();
    server_.reset();
    rmdir(dir_.c_str());
  }
  const std::string &dir() const { return dir_; }
  uint64_t exchanges() const { return exchanges_.load(); }
  uint32_t port() const { return port_; }
  uint8_t alpa() const { return alpa_; }

 private:
  fcpsim::Daemon daemon_;
  fcpsim::Scenario scenario_;
  std::string dir_;
  std::unique_ptr<fcphost::Server> server_;
  std::thread thread_;
  std::atomic<uint64_t> exchanges_{0};
  uint32_t port_ = 0;
  uint8_t alpa_ = 0;
};

SimResponder &simResponder() {
  static SimResponder responder;
  return responder;
}

// The server's allocations per request over a benchmark's iterations.
class AllocationsPerRequest {
 public:
  AllocationsPerRequest()
      : allocations_(g_allocations.load()), requests_(simResponder().exchanges()) {}
  void report(benchmark::State &state) const {
    uint64_t requests = simResponder().exchanges() - requests_;
    if (requests > 0)
      state.counters["server_allocs"] =
          static_cast<double>(g_allocations.load() - allocations_) / static_cast<double>(requests);
  }

 private:
  uint64_t allocations_;
  uint64_t requests_;
};

void BM_Exchange_Floor(benchmark::State &state) {
  int fd = rawResponder().fd();
  pinTo(cores().client);
  for (auto _ : state) {
    if (!rawExchange(fd, kFixedReplyLen)) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
}

// rls-get as fcpRlsGet sends it, through the platform alone.
void BM_Exchange_Sim_IpcSendRcv(benchmark::State &state) {
  SimResponder &sim = simResponder();
  ScopedEnv env("FCP_PLATFORM_DIR", sim.dir());
  pinTo(cores().client);
  fcp_ipc_addr addr;
  std::memset(&addr, 0, sizeof addr);
  std::memcpy(addr.module_name, "FCPIPC", 7);
  fcp_ipc_timeout timeout = {2, 0};
  uint8_t req[fcp_proto::kRlsGetReqLen] = {};
  fcp_wire::store32(req, fcp_proto::kReqPort, sim.port());
  req[fcp_proto::kRlsGetReqAlpa] = sim.alpa();
  uint8_t rsp[fcp_proto::replyCapacity(fcp_proto::kOpRlsGet)];
  auto once = [&] {
    uint32_t size = sizeof rsp;
    return ipcSendRcv(&addr, fcp_proto::kOpRlsGet, req, sizeof req, rsp, &size, &timeout) == 0 &&
           size == fcp_proto::kRlsGetReplyLen;
  };
  if (!once()) {
    state.SkipWithError("ipcSendRcv failed");
    return;
  }
  double syscalls = SyscallCount().perCall(kSyscallSample, once);
  AllocationsPerRequest allocations;
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("ipcSendRcv failed");
      break;
    }
  }
  SyscallCount::report(state, "client_syscalls", syscalls);
  allocations.report(state);
}

void BM_Exchange_Sim_FcpRlsGet(benchmark::State &state) {
  SimResponder &sim = simResponder();
  ScopedEnv env("FCP_PLATFORM_DIR", sim.dir());
  pinTo(cores().client);
  fcp_rls_data rls;
  if (fcpRlsGet(sim.port(), sim.alpa(), &rls) != 0) {
    state.SkipWithError("fcpRlsGet failed");
    return;
  }
  AllocationsPerRequest allocations;
  for (auto _ : state) {
    if (fcpRlsGet(sim.port(), sim.alpa(), &rls) != 0) {
      state.SkipWithError("fcpRlsGet failed");
      break;
    }
  }
  allocations.report(state);
}

// One collection of the exporter against the default scenario; the
// exchanges it made, counted by the server, give the ratio to the floor.
void BM_ExporterCollection(benchmark::State &state) {
  SimResponder &sim = simResponder();
  ScopedEnv env("FCP_PLATFORM_DIR", sim.dir());
  pinTo(cores().client);
  if (!fcpexporter::collect(std::nullopt).up) {
    state.SkipWithError("collection failed");
    return;
  }
  uint64_t before = sim.exchanges();
  for (auto _ : state) {
    if (!fcpexporter::collect(std::nullopt).up) {
      state.SkipWithError("collection failed");
      break;
    }
  }
  if (state.iterations() > 0)
    state.counters["exchanges"] =
        static_cast<double>(sim.exchanges() - before) / static_cast<double>(state.iterations());
}

// fcpdiag capture of one port and a generated log of this many entries:
// the log is read an entry an exchange, so the time per entry goes beside
// one exchange at the floor. Fewer where FCP_BENCH_MAX_SIZE asks.
const int kCaptureLogEntries = static_cast<int>(std::min<int64_t>(20000, maxSize()));

SimResponder &captureResponder() {
  static SimResponder responder([] {
    std::string dir = makeDir("capture-scenario", "scenario.json", "");
    std::string path = dir + "/scenario.json";
    std::ofstream(path) << R"({"ports": [{"port": 0, "kind": "F_Port"}], "log": {"capacity": )"
                        << kCaptureLogEntries << R"(, "generate": {"count": )" << kCaptureLogEntries
                        << R"(, "events": ["SndPLOGI", "AsyTO"]}}})";
    return path;
  }());
  return responder;
}

void BM_CaptureLog(benchmark::State &state) {
  SimResponder &sim = captureResponder();
  ScopedEnv env("FCP_PLATFORM_DIR", sim.dir());
  pinTo(cores().client);
  static const std::string out = makeDir("capture", "out.json", "") + "/out.json";
  fcpdiag::Ctx ctx;
  ctx.json = true;  // the counts go into the result, not to standard output
  ctx.texts["--output"] = out;
  auto once = [&] {
    fcpdiag::Json result;
    return fcpdiag::capture(ctx, &result) == 0 &&
           result.value("log_entries", 0) == kCaptureLogEntries;
  };
  if (!once()) {
    state.SkipWithError("capture failed");
    return;
  }
  uint64_t before = sim.exchanges();
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("capture failed");
      break;
    }
  }
  if (state.iterations() > 0)
    state.counters["exchanges"] =
        static_cast<double>(sim.exchanges() - before) / static_cast<double>(state.iterations());
  state.counters["log_entries"] = kCaptureLogEntries;
}

BENCHMARK(BM_Exchange_Floor)->UseRealTime();
BENCHMARK(BM_Exchange_Sim_IpcSendRcv)->UseRealTime();
BENCHMARK(BM_Exchange_Sim_FcpRlsGet)->UseRealTime();
BENCHMARK(BM_ExporterCollection)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureLog)->UseRealTime()->Unit(benchmark::kMillisecond);

// The ratios after the table, of the medians when repeated.
class RatioReporter : public MedianReporter {
 public:
  void printRatios() const {
    std::printf("\n");
    const Figures *floor = find("BM_Exchange_Floor");
    if (floor == nullptr)
      return;
    if (const Figures *f = find("BM_Exchange_Sim_IpcSendRcv"))
      std::printf("%-52s %.3f (goal: at most 1.08)\n",
                  "exchange against fcpd-sim's server / floor:", f->ns / floor->ns);
    if (const Figures *f = find("BM_Exchange_Sim_FcpRlsGet"))
      std::printf("%-52s %.3f\n",
                  "fcpRlsGet against fcpd-sim's server / floor:", f->ns / floor->ns);
    const Figures *f = find("BM_ExporterCollection");
    if (f != nullptr && f->counter("exchanges") > 0) {
      double n = f->counter("exchanges");
      std::printf("%-52s %.3f (goal: at most 1.10; %.0f exchanges)\n",
                  "exporter collection / its exchanges at the floor:", f->ns / (n * floor->ns), n);
    }
    if (const Figures *c = find("BM_CaptureLog"))
      std::printf("%-52s %.3f (goal: at most 1.20; %d entries)\n",
                  "capture of a log, per entry / one exchange at the floor:",
                  c->ns / (kCaptureLogEntries * floor->ns), kCaptureLogEntries);
  }
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  std::printf("client core %d, responder core %d\n", cores().client, cores().responder);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
