// Compiled by the dispatch compile checks only, never linked: visiting a message set with
// AppendItems compiles for the relay's messages, and fails once the set holds a message
// that has no handler of its own.

#include <string>
#include <variant>

#include "relay/dispatch.hpp"

namespace tarnwick {

// A message the dispatch does not know.
struct TradingHalt {
    std::string symbol;
};

template <class Variant, class Extra>
struct WithOneMore;
template <class... Message, class Extra>
struct WithOneMore<std::variant<Message...>, Extra> {
    using type = std::variant<Message..., Extra>;
};

#ifdef TW_WITH_UNHANDLED_MESSAGE
using CheckedMessages = WithOneMore<L2Message, TradingHalt>::type;
#else
using CheckedMessages = L2Message;
#endif

void dispatch_checked(CheckedMessages message, DispatchBatch& batch) {
    std::visit(AppendItems{batch}, message);
}

}  // namespace tarnwick
