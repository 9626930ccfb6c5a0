// In-process figures: serving a 3 MB script from the compressed table, and a command's trip through the
// dispatcher (synchronous, and asynchronous through the pool and back to the main loop).
#include <random>

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include "app/assets.hpp"
#include "app/dispatcher.hpp"
#include "support/fake_host.hpp"

namespace {

using namespace trovalex;

// A script-like text of `size` bytes, compressed as the build compresses the page.
struct ScriptAsset {
  std::string packed;
  std::size_t original = 0;
  EmbeddedAsset entry{};

  explicit ScriptAsset(std::size_t size) {
    std::mt19937 rng(7);
    const char* words[] = {"const ", "function ", "return ", "value",  "state", "=>",
                           "{",      "}",         ";\n",     "props.", "1024"};
    std::string text;
    while (text.size() < size)
      text += words[rng() % 11];
    text.resize(size);
    original = text.size();
    packed.resize(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t out = packed.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_TEXT, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &out,
                          reinterpret_cast<std::uint8_t*>(packed.data()));
    packed.resize(out);
    entry = {"/editor.js", reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), original};
  }
};

void BM_ServeThreeMegabyteScript(benchmark::State& state) {
  static const ScriptAsset asset(3 * 1024 * 1024);
  const EmbeddedAsset table[] = {asset.entry};
  for (auto _ : state) {
    AssetReply reply = serve_asset(table, "/editor.js");
    benchmark::DoNotOptimize(reply.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * asset.original));
  state.counters["compressed_kB"] = static_cast<double>(asset.packed.size()) / 1024.0;
}
BENCHMARK(BM_ServeThreeMegabyteScript)->Unit(benchmark::kMillisecond);

Dispatcher& dispatcher(testing::FakeHost& host, BlockingPool& pool) {
  std::vector<CommandSpec> specs;
  specs.push_back({"ping",
                   CommandKind::Sync,
                   {{"n", convert::u64}},
                   false,
                   [](CommandContext& ctx) -> Result<nlohmann::json> {
                     return nlohmann::json{{"n", ctx.args.u64("n")}};
                   }});
  specs.push_back({"ping_async",
                   CommandKind::Async,
                   {{"n", convert::u64}},
                   false,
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
  for (auto _ : state) {
    bool answered = false;
    d.handle(PageCall{command, R"({"n":42})",
                      std::make_shared<Replier>([&](bool, std::string) { answered = true; })});
    host.pump_until([&] { return answered; });
  }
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
