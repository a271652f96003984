// The cost of log calls: filtered out (the common case for trace and debug
// lines) and captured.
#include <benchmark/benchmark.h>

#include "log/capture.hpp"
#include "log/log.hpp"

namespace {

// Times three paths through one shared logger: a debug call and a trace span below the capture's
// level, and an info call that reaches it. Each benchmark sets up its own CaptureSink before its
// loop, so that set-up isn't timed.
const logging::Logger store_log{"joviad_store"};

void filtered_out(benchmark::State& state) {
  logging::CaptureSink capture("info");
  std::string subject = "https://example.test/resource";
  for (auto _ : state) {
    store_log.debug({{"subject", subject}, {"count", 3}}, "looked up {} rows", 12);
  }
}
BENCHMARK(filtered_out);

void filtered_out_span(benchmark::State& state) {
  logging::CaptureSink capture("info");
  for (auto _ : state) {
    // The span lives for one iteration, so its construction and its destruction are both timed.
    logging::Span span(store_log, "apply_transaction", {}, logging::Level::trace);
    benchmark::DoNotOptimize(span.recorded());
  }
}
BENCHMARK(filtered_out_span);

void captured(benchmark::State& state) {
  logging::CaptureSink capture("info");
  std::string subject = "https://example.test/resource";
  for (auto _ : state) {
    store_log.info({{"subject", subject}, {"count", 3}}, "looked up {} rows", 12);
    if (state.iterations() % 4096 == 0) capture.clear();
  }
}
BENCHMARK(captured);

}  // namespace
