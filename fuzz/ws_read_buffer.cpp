// The WebSocket connection's read buffer below Beast against Beast reading on its own: any
// server byte stream (plain binary frames, texts, Pings, Pongs, Closes, fragments, masked
// frames, non-minimal and oversized lengths, lengths near 2^64, garbage), cut into reads
// of any size, must give the same messages in the same order and the same final error text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "simkit/ws_replay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto script = tarnwick::simkit::replay_script_from(data, size);
    auto [beast, ours] = tarnwick::simkit::replay_both(script);
    if (beast.messages != ours.messages) {
        std::fprintf(stderr, "messages differ: beast %zu, read buffer %zu\n", beast.messages.size(),
                     ours.messages.size());
        for (std::size_t i = 0; i < beast.messages.size() || i < ours.messages.size(); ++i) {
            const auto* b = i < beast.messages.size() ? &beast.messages[i] : nullptr;
            const auto* o = i < ours.messages.size() ? &ours.messages[i] : nullptr;
            std::fprintf(stderr, "  %zu: %s(%zu) | %s(%zu)%s\n", i, b ? b->kind.c_str() : "-",
                         b ? b->payload.size() : 0, o ? o->kind.c_str() : "-",
                         o ? o->payload.size() : 0, b && o && *b == *o ? "" : "  <--");
            if (b && b->kind == "failed")
                std::fprintf(stderr, "     beast: %s\n", b->payload.c_str());
            if (o && o->kind == "failed")
                std::fprintf(stderr, "     ours:  %s\n", o->payload.c_str());
        }
        std::abort();
    }
    return 0;
}
