// Bytes from a TWS or IB Gateway socket, in any chunking: the frame splitter must cut the
// same frames whatever the read sizes, each frame must re-encode to its own bytes, and
// every message the client reads must decode (or fail) without harm and convert into
// items that stay within their ranges.
//
// Input: byte 0 picks the chunking (bits 1-7) and the form of the rest (bit 0): the raw
// byte stream, or lines that are each one message's NUL-separated fields, framed here so
// that the decoders see well-formed frames.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/ibkr.hpp"
#include "market/order_book.hpp"
#include "tws/frame.hpp"
#include "tws/messages.hpp"

namespace {

namespace tws = tarnwick::tws;

// One frame's outcome from the splitter, with its fields copied into strings. That way the cuts
// from the chunked run and the one-read run can still be compared after either read buffer has
// grown. The defaulted equality compares status, byte counts and fields.
struct Cut {
    tws::FrameStatus status;
    std::size_t consumed;
    std::size_t payload_size;
    std::vector<std::string> fields;
    friend bool operator==(const Cut&, const Cut&) = default;
};

// Lines of fields, each framed with its length.
std::string frame_lines(std::string_view text) {
    // Each line ended by '\n', and the last unended one, becomes a payload with a NUL appended,
    // behind a four-byte big-endian length that counts that NUL: the line "a" gives 00 00 00 02
    // 'a' 00. An empty line still gives a one-byte payload. A final '\n' adds no frame, since the
    // loop stops when the text runs out.
    std::string out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string payload(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        payload.push_back('\0');
        const auto n = static_cast<std::uint32_t>(payload.size());
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        out.push_back(static_cast<char>((n >> 8) & 0xFF));
        out.push_back(static_cast<char>(n & 0xFF));
        out += payload;
    }
    return out;
}

// Checks the splitter's report against the bytes it was given, with one rule per status: what an
// incomplete or oversized frame leaves unconsumed, and what a malformed or complete frame
// consumes.
void check_cut(const tws::DecodedFrame& f, std::string_view unread) {
    using tws::FrameStatus;
    switch (f.status) {
        case FrameStatus::Incomplete:
            if (f.consumed != 0 || !f.fields.empty()) std::abort();
            // The Incomplete status must be true, so this aborts when the bytes hold both the
            // header and the payload the header declares. With fewer bytes than a header,
            // payload_size is not checked.
            if (unread.size() >= tws::FRAME_HEADER_SIZE &&
                unread.size() >= tws::FRAME_HEADER_SIZE + f.payload_size)
                std::abort();
            break;
        case FrameStatus::Oversized:
            if (f.payload_size <= tws::MAX_FRAME_PAYLOAD || f.consumed != 0) std::abort();
            break;
        case FrameStatus::Malformed: {
            if (f.consumed != tws::FRAME_HEADER_SIZE + f.payload_size || f.consumed > unread.size())
                std::abort();
            // A malformed frame is consumed whole, header and payload, and counts as malformed
            // only when its non-empty payload lacks the closing NUL; an empty payload passes.
            const std::string_view payload = unread.substr(tws::FRAME_HEADER_SIZE, f.payload_size);
            if (!payload.empty() && payload.back() == '\0') std::abort();
            break;
        }
        case FrameStatus::Complete: {
            if (f.consumed != tws::FRAME_HEADER_SIZE + f.payload_size || f.consumed > unread.size())
                std::abort();
            const std::vector<std::string> fields(f.fields.begin(), f.fields.end());
            // A complete frame must round-trip: encoding the decoded fields gives back exactly the
            // consumed bytes, header included.
            if (tws::encode_frame(fields) != unread.substr(0, f.consumed)) std::abort();
            break;
        }
    }
}

// Bids are aggregated highest first and asks lowest first. Asking for ten levels must never give
// more than ten, whatever the update did to the book. The spread is only computed.
void check_update(const tarnwick::DepthUpdate& u, tarnwick::OrderBook& book) {
    book.apply_update(u);
    for (auto order : {tarnwick::LevelOrder::HighestFirst, tarnwick::LevelOrder::LowestFirst}) {
        const auto& rows = order == tarnwick::LevelOrder::HighestFirst ? book.bids : book.asks;
        if (tarnwick::aggregate_levels(rows, 10, order).size() > 10) std::abort();
    }
    (void)book.spread();
}

// NaN must convert to 0. Any size whose magnitude stays under 9.0e18, which is inside the int64
// range, must convert to its value truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. Larger
// and infinite sizes are only converted.
void check_size(double size) {
    const std::int64_t n = tarnwick::ibkr_size_to_i64(size);
    if (std::isnan(size)) {
        if (n != 0) std::abort();
    } else if (std::fabs(size) < 9.0e18 && static_cast<double>(n) != std::trunc(size)) {
        std::abort();
    }
}

void check_item(const tws::SubscriptionItem& item, tarnwick::OrderBook& book) {
    if (const auto* row = std::get_if<tws::DepthRow>(&item)) {
        check_size(row->size);
        check_update(tarnwick::plain_depth_row_to_update(*row), book);
    } else if (const auto* l2 = std::get_if<tws::DepthRowL2>(&item)) {
        check_size(l2->size);
        const auto u = tarnwick::depth_row_to_update(*l2);
        // The L2 conversion must carry the market maker's name and the row position over
        // unchanged.
        if (u.name != l2->market_maker || u.position != l2->position) std::abort();
        check_update(u, book);
    } else if (const auto* trade = std::get_if<tws::Trade>(&item)) {
        check_size(trade->size);
        const auto print = tarnwick::trade_to_print(*trade);
        const std::string& t = print.time;
        // The print time must be HH:MM:SS, with each part at most its highest value when compared
        // as text: "24:00:00" aborts because "24" sorts after "23".
        if (t.size() != 8 || t[2] != ':' || t[5] != ':' || t.substr(0, 2) > "23" ||
            t.substr(3, 2) > "59" || t.substr(6, 2) > "59")
            std::abort();
    } else if (const auto* text = std::get_if<tws::TickString>(&item)) {
        (void)tarnwick::parse_rt_volume_vwap(text->value);
    } else if (const auto* size = std::get_if<tws::TickSize>(&item)) {
        (void)(size->size * tarnwick::VOLUME_TICK_MULTIPLIER);
    } else if (const auto* error = std::get_if<tws::ErrorItem>(&item)) {
        (void)error->display_text();
    }
}

void check_message(const std::vector<std::string_view>& fields, bool first,
                   tarnwick::OrderBook& book) {
    // Only the first complete frame of a stream is also decoded as the server hello. Every frame
    // is decoded twice, and both results must agree on success and on which alternative they hold.
    if (first) (void)tws::decode_server_hello(fields);
    const auto message = tws::decode_message(fields);
    const auto again = tws::decode_message(fields);
    if (message.has_value() != again.has_value()) std::abort();
    const auto req_id = tws::contract_data_req_id(fields);
    if (!message) {
        // A failed decode must still give a non-empty error text.
        if (message.error().message().empty()) std::abort();
        return;
    }
    if (message->index() != again->index()) std::abort();
    if (const auto* routed = std::get_if<tws::RoutedItem>(&*message)) {
        check_item(routed->item, book);
    } else if (const auto* data = std::get_if<tws::ContractDataMessage>(&*message)) {
        // A contract data message must carry the request id that contract_data_req_id reads from
        // the same fields.
        if (!req_id || *req_id != data->req_id) std::abort();
        // The security id list may hold at most half as many entries as the message has fields.
        if (data->details.sec_id_list.size() * 2 > fields.size()) std::abort();
    }
}

// The splitter as the reader runs it: bytes arrive in chunks, whole frames are taken
// from the front, the rest waits for the next read.
std::vector<Cut> split(std::string_view stream, std::uint8_t seed, tarnwick::OrderBook* book) {
    // The buffer keeps every byte read, and offset marks where the unread part starts. With a
    // seed, each read size comes from a step taken modulo 2^32: state = state*1103515245+12345,
    // then size = 1 + (state>>16) % 64, so reads span 1 to 64 bytes. Seed 0 appends the whole
    // stream at once. A trailing incomplete frame is left out of the cuts.
    std::vector<Cut> cuts;
    std::string buffer;
    std::size_t offset = 0;
    std::uint32_t state = seed;
    bool first = true;
    while (!stream.empty()) {
        std::size_t chunk = stream.size();
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            chunk = std::min<std::size_t>(stream.size(), 1 + (state >> 16) % 64);
        }
        buffer.append(stream.substr(0, chunk));
        stream.remove_prefix(chunk);
        for (;;) {
            const std::string_view unread = std::string_view(buffer).substr(offset);
            const auto f = tws::decode_frame(unread);
            check_cut(f, unread);
            if (f.status == tws::FrameStatus::Incomplete) break;
            cuts.push_back(Cut{f.status, f.consumed, f.payload_size,
                               std::vector<std::string>(f.fields.begin(), f.fields.end())});
            // An oversized frame consumes nothing, so the split ends here; otherwise the loop
            // would decode the same bytes again forever.
            if (f.status == tws::FrameStatus::Oversized) return cuts;
            if (f.status == tws::FrameStatus::Complete && book != nullptr) {
                // Messages are checked only in the run that has a book; the reference run passes
                // nullptr and only cuts frames.
                check_message(f.fields, first, *book);
                first = false;
            }
            offset += f.consumed;
        }
    }
    return cuts;
}

}  // namespace

// Bit 0 of the first byte chooses framed lines or raw bytes, and bits 1-7 seed the read sizes,
// with seed 0 reading everything at once. The chunked run must cut exactly the frames that the
// single read cuts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string stream = (data[0] & 1) ? frame_lines(rest) : std::string(rest);
    tarnwick::OrderBook book("FUZZ");
    const auto chunked = split(stream, static_cast<std::uint8_t>(data[0] >> 1), &book);
    const auto whole = split(stream, 0, nullptr);
    if (chunked != whole) std::abort();
    return 0;
}
