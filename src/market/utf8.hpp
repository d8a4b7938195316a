#pragma once

// UTF-8 validation that reports where and how it stopped, the way a validator that stops at
// the first error describes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick::utf8 {

struct Utf8Fault {
    std::size_t valid_up_to = 0;
    // Length of the bad sequence; none when the input ends inside a sequence.
    std::optional<std::size_t> error_len;
};

// None when `bytes` is valid UTF-8.
[[nodiscard]] std::optional<Utf8Fault> validate(std::span<const std::uint8_t> bytes) noexcept;

// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from
// index {}".
[[nodiscard]] std::string describe(const Utf8Fault& fault);

// The bytes as text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::utf8
