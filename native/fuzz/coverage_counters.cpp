// Edge counters for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ 12 calls __sanitizer_cov_trace_pc() at every basic block, while libFuzzer 16 reads only
// inline 8-bit counters (clang's -fsanitize=fuzzer). The fuzz targets are linked with
// --wrap=__sanitizer_cov_trace_pc, so each call lands here and bumps one counter of a table that
// libFuzzer knows as its own. The comparison hooks (trace-cmp) go to libFuzzer directly.
// This file itself is built without coverage hooks.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {

constexpr std::size_t slots = std::size_t{1} << 16;
std::uint8_t counters[slots];
// libFuzzer wants one (pc, flags) pair per counter; the slot number stands in for the pc.
std::uintptr_t pc_table[2 * slots];

__attribute__((constructor)) void register_counters() {
    for (std::size_t i = 0; i < slots; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + slots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * slots);
}

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
    // The caller's address, mixed so that nearby blocks spread over the table.
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15ull;
    ++counters[(pc >> 40) & (slots - 1)];
}

// g++ also reports floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
