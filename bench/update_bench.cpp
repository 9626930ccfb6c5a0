// Checking and unpacking an update package in process (libsodium, libzip) against Debian's minisign -Vm
// followed by unzip -q on the same file, interleaved in the same loop, with their ratio.
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"
#include "update/package_install.hpp"
#include "update/package_signature.hpp"

namespace {

using namespace trovalex;
using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A tree like an install: an executable, scripts and fonts (compressible) and model-like data (not).
std::string make_package() {
  // The fixed seed gives the same bytes on every run, so figures from separate runs describe the
  // same package contents.
  std::mt19937 random(7);
  std::vector<testing::ZipEntry> entries;
  entries.push_back({"trovalex-desktop", std::string(12 << 20, '\x7f'), 0100755});
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int j = 0; j < 4000; ++j)
      text += "const x" + std::to_string(j) + " = " + std::to_string(random() % 1000) + ";\n";
    entries.push_back({"runtime/pipeline/part" + std::to_string(i) + ".mjs", text, 0100644});
  }
  // Generator output hardly compresses, so these 16 MiB make the decoder copy data through, while
  // the 12 MiB run of one byte above shrinks to almost nothing.
  std::string noise(16 << 20, '\0');
  for (auto& c : noise)
    c = static_cast<char>(random());
  entries.push_back({"runtime/assets/model.bin", noise, 0100644});
  return testing::make_zip(entries);
}

// The package is built and signed once, before the loop, so neither step is timed. Each pass then
// runs both halves on the same file and adds their times to two separate sums, so a slow spell of
// the machine tends to weigh on both.
void BM_VerifyAndUnpack(benchmark::State& state) {
  testing::TempDir dir;
  const auto key = testing::make_minisign_key(dir / "keys", "bench");
  const std::string package = make_package();
  const auto file = dir / "trovalex-0.5.169.zip";
  testing::write_file(file, package);
  const std::string signature = testing::minisign_signature(key, file, "version:0.5.169");
  // Gives unpack_beside an install folder that already holds a program.
  testing::write_file(dir / "apps/trovalex/trovalex-desktop", "A");

  double measured = 0;
  double baseline = 0;
  for (auto _ : state) {
    auto a = Clock::now();
    // Reading the file counts as measured work, because the two tools below also read it from
    // disk.
    const std::string bytes = testing::read_file(file);
    if (!verify_package(bytes, signature, key.pubkey_setting, "0.5.169")) state.SkipWithError("verify");
    auto fresh = unpack_beside(bytes, dir / "apps/trovalex", "trovalex-desktop");
    if (!fresh) state.SkipWithError(fresh.message().c_str());
    auto b = Clock::now();
    measured += micros(a, b);
    // Removed after the clock reading, so that deletion is not counted and unpacked trees do not
    // pile up from pass to pass.
    if (fresh) std::filesystem::remove_all(*fresh);

    const auto out = dir / "unzip";
    a = Clock::now();
    if (testing::run_program({"minisign", "-Vm", file.string(), "-p", key.public_file.string(), "-q"}) != 0)
      state.SkipWithError("minisign -Vm");
    if (testing::run_program({"unzip", "-q", file.string(), "-d", out.string()}) != 0)
      state.SkipWithError("unzip");
    b = Clock::now();
    baseline += micros(a, b);
    // unzip asks before overwriting existing files, so its output folder has to be gone before the
    // next pass.
    std::filesystem::remove_all(out);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["package_mb"] = static_cast<double>(package.size()) / (1 << 20);
  // The sums are in microseconds: 5 passes adding up to 2,000,000 give 2,000,000 / 5 / 1000 = 400
  // ms.
  state.counters["measured_ms"] = measured / n / 1000;
  state.counters["baseline_ms"] = baseline / n / 1000;
  state.counters["ratio"] = baseline > 0 ? measured / baseline : 0;
}
// The library's own time column covers both halves and the deletions, so the counters are the
// figures to compare.
BENCHMARK(BM_VerifyAndUnpack)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
