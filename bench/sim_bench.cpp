// SPDX-License-Identifier: Apache-2.0
// fcpd-sim's logic at scale: loading a scenario, and dumping its event log
// by cursor. Both should grow linearly: the time per item stays flat.
#include <benchmark/benchmark.h>

#include "bench_env.h"

#include <string>

#include "fcp_sim.h"

namespace {

// n devices, 256 to a port (an AL_PA is unique on its port).
std::string devicesScenario(int64_t n) {
  std::string s = R"({"ports": [)";
  for (int64_t port = 0; port * 256 < n; ++port) {
    s += port == 0 ? "" : ",";
    s += R"({"port": )" + std::to_string(port) + R"(, "kind": "L_Port", "devices": [)";
    for (int64_t alpa = 0; alpa < 256 && port * 256 + alpa < n; ++alpa) {
      s += alpa == 0 ? "" : ",";
      s += R"({"device_id": )" + std::to_string(port << 8 | alpa) + R"(, "alpa": )" +
           std::to_string(alpa) + R"(, "rls": {"crc_err": 3}})";
    }
    s += "]}";
  }
  return s + "]}";
}

std::string listedLogScenario(int64_t n) {
  std::string s = R"({"log": {"capacity": 1000000, "entries": [)";
  for (int64_t i = 0; i < n; ++i) {
    s += i == 0 ? "" : ",";
    s += R"({"time": "01:02:03.004", "event": "SndPLOGI", "port": 1, "args": [)" +
         std::to_string(i) + "]}";
  }
  return s + "]}}";
}

std::string generatedLogScenario(int64_t n) {
  return R"({"log": {"capacity": 1000000, "generate": {"count": )" + std::to_string(n) +
         R"(, "events": ["SndPLOGI", "ElsRsp", "INQRsp"], "step_ms": 7}}})";
}

template <std::string (*Make)(int64_t)>
void BM_Load(benchmark::State &state) {
  const std::string text = Make(state.range(0));
  for (auto _ : state) {
    fcpsim::Scenario s = fcpsim::parseScenario(text, "bench.json");
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// A whole dump, as a client does it: the oldest entry, then each next one by
// its cursor, until the 4-byte end.
void BM_LogDump(benchmark::State &state) {
  fcpsim::Daemon daemon(fcpsim::parseScenario(generatedLogScenario(state.range(0)), "bench.json"));
  fcphost::Request rq;
  rq.opcode = fcp_proto::kOpLogNext;
  rq.capacity = 88;
  rq.body.assign(8, 0);
  for (auto _ : state) {
    rq.body[3] = 1;  // first
    int64_t n = 0;
    for (;;) {
      fcphost::Response r = daemon.handle(rq);
      if (r.body.size() != 88) {
        break;
      }
      ++n;
      rq.body[3] = 0;
      std::copy(r.body.begin() + 84, r.body.end(), rq.body.begin() + 4);
    }
    if (n != state.range(0)) {
      state.SkipWithError("short dump");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Sizes up to FCP_BENCH_MAX_SIZE (bench_env.h).
BENCHMARK(BM_Load<devicesScenario>)
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {1000, 10000, 65536});
    })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load<listedLogScenario>)
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {1000, 10000, 100000, 1000000});
    })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load<generatedLogScenario>)
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {1000, 1000000});
    })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogDump)
    ->Apply([](benchmark::internal::Benchmark *b) {
      argsUpTo(b, {1000, 10000, 100000, 1000000});
    })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
