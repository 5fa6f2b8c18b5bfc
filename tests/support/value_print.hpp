#pragma once

// Readable Values in test failure messages (GoogleTest finds PrintTo next to the type).

#include <ostream>

#include "serialization/value.hpp"

namespace tavix::ser {

void PrintTo(const Value& value, std::ostream* out);

}  // namespace tavix::ser
