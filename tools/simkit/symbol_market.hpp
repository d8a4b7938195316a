#pragma once

// Where a symbol's simulated market starts, the same in every simulated peer: sim-relay's
// WebSocket endpoints seed the symbol's market with symbol_seed, and sim-gateway opens its
// book at opening_mid of the same seed, so the book it shows lies inside the LULD band
// (10 % either side) that the relay's LULD feed gives for the symbol.

#include <cstdint>
#include <string_view>

namespace tarnwick::simkit {

// FNV-1a: stable across runs and builds, so a restart shows the same neighbourhood.
inline std::uint64_t symbol_seed(std::string_view symbol) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : symbol) h = (h ^ c) * 1099511628211ull;
    return h;
}

inline double opening_mid(std::uint64_t seed) {
    return 5.0 + static_cast<double>(seed % 50);
}

}  // namespace tarnwick::simkit
