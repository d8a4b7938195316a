#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

namespace detail {
// The calling stack as text when TARNWICK_BACKTRACE is 1, else empty.
std::string backtrace_if_enabled();
}  // namespace detail

// An error: the outermost message first, then its chain of causes, innermost last.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : backtrace_(detail::backtrace_if_enabled()) {
        chain_.push_back(std::move(message));
    }

    // The outermost message: the context text where the error was wrapped, else its own.
    [[nodiscard]] const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Every message, outermost first.
    [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
    // The causes below the outermost message, outermost first.
    [[nodiscard]] std::vector<std::string> causes() const {
        if (chain_.empty()) return {};
        return {chain_.begin() + 1, chain_.end()};
    }

    // Wraps this error under a context text, which becomes the outermost message.
    [[nodiscard]] Error context(std::string text) const& {
        Error wrapped;
        wrapped.chain_.reserve(chain_.size() + 1);
        wrapped.chain_.push_back(std::move(text));
        wrapped.chain_.insert(wrapped.chain_.end(), chain_.begin(), chain_.end());
        wrapped.backtrace_ = backtrace_;
        return wrapped;
    }
    [[nodiscard]] Error context(std::string text) && {
        chain_.insert(chain_.begin(), std::move(text));
        return std::move(*this);
    }

    // Captured where the error was made, when backtraces are enabled; may be empty.
    [[nodiscard]] const std::string& backtrace() const { return backtrace_; }
    void set_backtrace(std::string text) { backtrace_ = std::move(text); }

private:
    std::vector<std::string> chain_;
    std::string backtrace_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("text");` from a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The system's error `code` as the program reports it: its description and its number,
// "No space left on device (os error 28)".
[[nodiscard]] std::string os_error_text(int code);
[[nodiscard]] Error os_error(int code);

// The program's final report, as printed to standard error before exit status 1.
std::string format_error_report(const Error& error);

}  // namespace tarnwick
