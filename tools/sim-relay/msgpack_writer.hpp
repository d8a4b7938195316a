#pragma once

// The relay's encodings, each value in its shortest form: the writer the tests use too.

#include "support/msgpack_writer.hpp"

namespace tarnwick::sim {

using MsgpackWriter = ::tarnwick::testing::MsgpackWriter;

}  // namespace tarnwick::sim
