// One request's log line as the gateway writes it: the root logger carrying the version, the
// record with the request line's attributes (component, user, device, client, protocol, method,
// path, status, duration), captured into the ring and its history line (the history file is
// /dev/null, which takes the line and keeps nothing) and written in the console or the JSON
// format to a writer that drops it; with a path of plain ASCII and one with accented and
// East Asian characters. Beside it, the floor: the same JSON line built by plain appends,
// nothing escaped, checked or captured.
//
//   taskset -c 5 build/bench/server/bench/log_line_bench
//
// The figures that hold on a shared machine are instructions, not times:
//
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/log.cg
//     build/bench/server/bench/log_line_bench --benchmark_filter=console_ascii
//   callgrind_annotate --inclusive=yes --tree=caller /tmp/log.cg | grep 'Logger::log('
//
// gives the instructions of every line written and the number of lines (its "calls=").
// Pure computation in one process; no services.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "logging/buffer.h"
#include "logging/logging.h"

using namespace halvo;

namespace {

class Discard final : public logging::Writer {
 public:
  platform::Status write(std::string_view) override { return platform::Ok(); }
};

constexpr std::string_view kAsciiPath = "/v1/items/4f1c2a9e/playback";
constexpr std::string_view kAccentedPath = "/v1/search/Am\u00e9lie/\u5343\u3068\u5343\u5c0b";

void BM_RequestLine(benchmark::State& state, logging::Format format, std::string_view path) {
  auto built = logging::NewPersistentBuffered(std::make_shared<Discard>(), logging::Level::kInfo,
                                              5000, format, "/dev/null");
  if (!built) {
    state.SkipWithError(built.error().message().c_str());
    return;
  }
  const logging::Logger root = built->logger.with({{"version", "1.4.2"}});
  const std::array<logging::Attr, 9> attrs{{
      {"component", "playback"},
      {"user", "alice"},
      {"device", "Living room"},
      {"client", "1.0.0"},
      {"protocol", "2"},
      {"method", "GET"},
      {"path", path},
      {"status", 200},
      {"duration", std::chrono::milliseconds(12)},
  }};
  for (auto _ : state) root.log(logging::Level::kInfo, "request", attrs);
  (void)built->buffer->Close();
}

// The JSON line's bytes appended as they are: what writing the line costs at the least.
void BM_LineFloor(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    line.clear();
    line += R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"request","version":"1.4.2",)";
    line += R"("component":"playback","user":"alice","device":"Living room","client":"1.0.0",)";
    line += R"("protocol":"2","method":"GET","path":")";
    line += kAsciiPath;
    line += R"(","status":200,"duration":12000000})";
    line += '\n';
    benchmark::DoNotOptimize(line.data());
  }
}

BENCHMARK_CAPTURE(BM_RequestLine, console_ascii, logging::Format::kConsole, kAsciiPath);
BENCHMARK_CAPTURE(BM_RequestLine, json_ascii, logging::Format::kJSON, kAsciiPath);
BENCHMARK_CAPTURE(BM_RequestLine, console_accented, logging::Format::kConsole, kAccentedPath);
BENCHMARK_CAPTURE(BM_RequestLine, json_accented, logging::Format::kJSON, kAccentedPath);
BENCHMARK(BM_LineFloor);

}  // namespace

BENCHMARK_MAIN();
