#pragma once

// Kept for the suites that include it from here; the writer is shared by tests and tools.

#include "support/msgpack_writer.hpp"
