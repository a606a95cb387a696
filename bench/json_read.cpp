// What reading hostile JSON costs: an object with many distinct keys (built once, in order),
// a large array of small values, and the first clip's address trim on a long text.

#include "platform/json_read.hpp"

#include <benchmark/benchmark.h>

#include <string>

#include "commands/service_queries.hpp"

namespace {

namespace json = velk::json;

// Builds an object of distinct keys: 3 gives {"k0":0,"k1":1,"k2":2}. It needs at least one key,
// because the last character is overwritten.
std::string object_with_keys(std::int64_t keys) {
    std::string text = "{";
    for (std::int64_t i = 0; i < keys; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Turns the last comma into the closing brace.
    text.back() = '}';
    return text;
}

void BM_PlainObjectWithManyKeys(benchmark::State& state) {
    const auto text = object_with_keys(state.range(0));
    for (auto _ : state) {
        auto parsed = json::read_text(text, json::read_json);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetComplexityN(state.range(0));
}
// The sizes are ten times apart, so linear cost shows as about ten times the time. Without an
// argument, Complexity picks the best-fitting curve itself.
BENCHMARK(BM_PlainObjectWithManyKeys)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_DocumentOfSmallValues(benchmark::State& state) {
    // Each step adds two bytes to the opening bracket, so 10,000,000 gives five million zeros in
    // 10,000,001 bytes.
    std::string text = "[";
    while (text.size() < static_cast<std::size_t>(state.range(0))) text += "0,";
    text.back() = ']';
    for (auto _ : state) {
        auto doc = json::Document::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DocumentOfSmallValues)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_TrimFirstClipAddress(benchmark::State& state) {
    // One space in front and one ideographic space (three bytes in UTF-8) behind, so both ends
    // have something to trim around a long middle.
    const std::string text = " " + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\u3000";
    for (auto _ : state) {
        auto trimmed = velk::commands::trim_unicode_space(text);
        benchmark::DoNotOptimize(trimmed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TrimFirstClipAddress)->Arg(50'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
