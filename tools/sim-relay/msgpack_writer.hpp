#pragma once

// The relay's encodings, each value in its shortest form.

#include "simkit/msgpack_writer.hpp"

namespace tarnwick::sim {

using MsgpackWriter = ::tarnwick::simkit::MsgpackWriter;

}  // namespace tarnwick::sim
