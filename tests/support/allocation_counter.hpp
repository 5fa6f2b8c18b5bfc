#pragma once

// Counts heap allocations, so tests and benchmarks can show that a path allocates nothing.

#include <cstddef>

namespace support {

// Allocations made by the process so far (every thread). Take the difference around the code
// under test; freeing is not counted.
std::size_t heap_allocations();

}  // namespace support
