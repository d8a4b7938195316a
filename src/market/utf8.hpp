#pragma once

// UTF-8 validation that reports where and how it stopped, the way a validator that stops at
// the first error describes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/utf8.hpp"

namespace tarnwick::utf8 {

// Where the first bad sequence of `bytes` starts; none when all of it is valid UTF-8.
[[nodiscard]] std::optional<Fault> first_fault(std::span<const std::uint8_t> bytes) noexcept;
[[nodiscard]] inline bool is_valid(std::span<const std::uint8_t> bytes) noexcept {
    return !first_fault(bytes);
}

// "invalid utf-8 sequence of {} bytes from index {}" / "incomplete utf-8 byte sequence from
// index {}".
[[nodiscard]] std::string describe(const Fault& fault);

// The bytes as text, each invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::utf8
