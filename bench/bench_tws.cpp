// Decoding cost of the gateway's busiest messages: frame split, message decode and the
// conversion into a book update, per depth row; and a whole buffer of mixed frames.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ibkr/ibkr.hpp"
#include "tws/frame.hpp"
#include "tws/messages.hpp"

namespace {

using namespace tarnwick;

// Builds one frame from ten string fields with encode_frame. Only the fourth field varies, taken
// from `position`.
std::string depth_l2_bytes(int position) {
    std::vector<std::string> f{"13",     "1",   "3", std::to_string(position), "ARCA", "1", "1",
                               "187.25", "300", "1"};
    return tws::encode_frame(f);
}

// Each iteration decodes the same bytes again. std::get expects the message to be a RoutedItem
// holding a DepthRowL2; a different kind would make it throw.
void BM_DepthRowDecodeAndConvert(benchmark::State& state) {
    std::string bytes = depth_l2_bytes(4);
    for (auto _ : state) {
        auto frame = tws::decode_frame(bytes);
        auto message = tws::decode_message(frame.fields);
        auto& routed = std::get<tws::RoutedItem>(*message);
        DepthUpdate u = depth_row_to_update(std::get<tws::DepthRowL2>(routed.item));
        benchmark::DoNotOptimize(u);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepthRowDecodeAndConvert);

// The buffer is built once, before the loop: 1000 depth rows, one extra frame on every 10th i
// (100) and another on every 25th (40). That makes 1140 frames per pass.
void BM_MixedBufferDecode(benchmark::State& state) {
    std::string buffer;
    for (int i = 0; i < 1000; ++i) {
        buffer += depth_l2_bytes(i % 10);
        if (i % 10 == 0)
            buffer += tws::encode_frame(std::vector<std::string>{
                "99", "4", "2", "1700000000", "187.25", "100", "0", "NASDAQ", ""});
        if (i % 25 == 0)
            buffer += tws::encode_frame(std::vector<std::string>{
                "46", "6", "5", "48", "187.25;100;1700000000000;5000;187.1032;true"});
    }
    std::size_t messages = 0;
    for (auto _ : state) {
        std::string_view rest(buffer);
        for (;;) {
            auto frame = tws::decode_frame(rest);
            // Stops at the first frame that is not Complete, which is the end of the buffer.
            if (frame.status != tws::FrameStatus::Complete) break;
            auto message = tws::decode_message(frame.fields);
            benchmark::DoNotOptimize(message);
            rest.remove_prefix(frame.consumed);
            ++messages;
        }
    }
    // `messages` counts across every pass, so items per second covers all iterations.
    state.SetItemsProcessed(static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(buffer.size() * state.iterations()));
}
BENCHMARK(BM_MixedBufferDecode);

}  // namespace

BENCHMARK_MAIN();
