// In-process figures, each timed against a baseline in the same loop (the two interleaved) with their ratio:
// - serving the page's real editor script (/editor.js) from the embedded table, brotli decode included,
//   against copying its decoded bytes (what serving it from an uncompressed table would cost);
// - a command's trip through the dispatcher (synchronous, and asynchronous through the pool and back to the
//   main loop) against parsing its arguments and writing its answer, the least any command does. This is
//   the dispatcher alone: the page's round trip through the web view is timed by bench/startup.mjs.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/assets.hpp"
#include "app/dispatcher.hpp"
#include "support/fake_host.hpp"

namespace {

using namespace trovalex;
using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// Adds the per-iteration means of the measured work and of its baseline, and their ratio.
void report(benchmark::State& state, double measured_us, double baseline_us) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["measured_us"] = measured_us / n;
  state.counters["baseline_us"] = baseline_us / n;
  state.counters["ratio"] = baseline_us > 0 ? measured_us / baseline_us : 0;
}

void BM_ServeEditorScript(benchmark::State& state) {
  const EmbeddedAsset* asset = find_asset(embedded_assets(), "/editor.js");
  if (asset == nullptr) {
    state.SkipWithError("no /editor.js in the embedded page");
    return;
  }
  const std::string decoded = decompress_asset(*asset).value();
  double measured = 0;
  double baseline = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    AssetReply reply = serve_asset(embedded_assets(), "/editor.js");
    benchmark::DoNotOptimize(reply.body.data());
    auto t1 = Clock::now();
    std::string copy(decoded);
    benchmark::DoNotOptimize(copy.data());
    auto t2 = Clock::now();
    measured += micros(t0, t1);
    baseline += micros(t1, t2);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset->original_size));
  state.counters["compressed_kB"] = static_cast<double>(asset->size) / 1024.0;
  state.counters["decoded_kB"] = static_cast<double>(asset->original_size) / 1024.0;
  report(state, measured, baseline);
}
BENCHMARK(BM_ServeEditorScript)->Unit(benchmark::kMillisecond);

Dispatcher& dispatcher(testing::FakeHost& host, BlockingPool& pool) {
  std::vector<CommandSpec> specs;
  specs.push_back({"ping",
                   CommandKind::Sync,
                   {{"n", convert::u64}},
                   StateAccess::none,
                   [](CommandContext& ctx) -> Result<nlohmann::json> {
                     return nlohmann::json{{"n", ctx.args.u64("n")}};
                   }});
  specs.push_back({"ping_async",
                   CommandKind::Async,
                   {{"n", convert::u64}},
                   StateAccess::none,
                   [](CommandContext& ctx) -> Result<nlohmann::json> {
                     return nlohmann::json{{"n", ctx.args.u64("n")}};
                   }});
  static Dispatcher d(std::move(CommandTable::build(std::move(specs))).value(), host, pool);
  return d;
}

void round_trip(benchmark::State& state, const char* command) {
  static testing::FakeHost host;
  static BlockingPool pool;
  Dispatcher& d = dispatcher(host, pool);
  double measured = 0;
  double baseline = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool answered = false;
    d.handle(PageCall{command, R"({"n":42})",
                      std::make_shared<Replier>([&](bool, std::string) { answered = true; })});
    host.pump_until([&] { return answered; });
    auto t1 = Clock::now();
    const auto args = nlohmann::json::parse(R"({"n":42})");
    std::string reply = nlohmann::json{{"n", args.at("n").get<std::uint64_t>()}}.dump();
    benchmark::DoNotOptimize(reply.data());
    auto t2 = Clock::now();
    measured += micros(t0, t1);
    baseline += micros(t1, t2);
  }
  report(state, measured, baseline);
}

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  round_trip(state, "ping");
}
void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  round_trip(state, "ping_async");
}
BENCHMARK(BM_SyncCommandRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncCommandRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
