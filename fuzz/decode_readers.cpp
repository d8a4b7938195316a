// The direct frame reader against the buffered one on any bytes and nesting allowance: a
// frame the direct reader takes must give the buffered reader the same envelope, bit for
// bit, and decode_l2_envelope must answer exactly as the buffered reader does, error texts
// included.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "market/decode.hpp"
#include "market/decode_paths.hpp"
#include "market/record_layout.hpp"

namespace {

using namespace tarnwick;

bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same(std::int64_t a, std::int64_t b) {
    return a == b;
}
bool same(std::int32_t a, std::int32_t b) {
    return a == b;
}
bool same(const std::string& a, const std::string& b) {
    return a == b;
}
bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a == b;
}
template <class Record>
requires l2::HasLayout<Record>
bool same(const Record& a, const Record& b);
bool same(const std::vector<SnapshotEntry>& a, const std::vector<SnapshotEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}
// Field by field, so that floats compare by their bits.
template <class Record>
requires l2::HasLayout<Record>
bool same(const Record& a, const Record& b) {
    return l2::all_fields<Record>(
        [&](const auto& field) { return same(a.*field.member, b.*field.member); });
}
bool same(const L2Envelope& a, const L2Envelope& b) {
    if (a.seq != b.seq || a.body.index() != b.body.index()) return false;
    return std::visit(
        [&](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b.body)); },
        a.body);
}

void check(std::span<const std::uint8_t> frame, std::size_t depth_limit) {
    L2Envelope direct;
    const bool took = l2::read_direct(frame, depth_limit, direct);
    const auto buffered = l2::read_buffered(frame, depth_limit);
    const auto decoded = decode_l2_envelope(frame, depth_limit);
    if (took && (!buffered || !same(direct, *buffered))) std::abort();
    if (decoded.has_value() != buffered.has_value()) std::abort();
    if (decoded ? !same(*decoded, *buffered)
                : decoded.error().message() != buffered.error().message()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    check(frame, kL2DepthLimit);
    // Shallow limits reach the depth checks with short inputs.
    if (size > 0) check(frame.subspan(1), data[0] % 8);
    return 0;
}
