// Reading signed documents into their records. Unknown keys are ignored and
// null leaves a member at its zero value, as the service's own decoder does;
// a value of another type, a number that is not a whole 64-bit integer, a key
// given twice or text after the value makes the whole document unreadable.
// A key given twice is refused rather than resolved, so that no two readers
// can take different meanings from one signed document.
#pragma once

#include <string_view>

#include "agent/guard/guard.hpp"

namespace tarnwick::guard::document {

bool Read(std::string_view json, Envelope& out);
bool Read(std::string_view json, Manifest& out);
bool Read(std::string_view json, Order& out);

}  // namespace tarnwick::guard::document
