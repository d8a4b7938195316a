#pragma once

// The decoder's tests spell out every frame, key by key and encoding by encoding, with the
// plain writer alone: no frame of theirs comes from the frame encoder.

#include "simkit/msgpack_writer.hpp"

namespace tarnwick::testing {

using MsgpackWriter = ::tarnwick::simkit::MsgpackWriter;

}  // namespace tarnwick::testing
