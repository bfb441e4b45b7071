// Helpers shared by the box's files.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tarnwick::guard::detail {

// Go's fmt.Errorf("%w: %s", err, detail).
base::Error wrapf(const base::Error& err, std::string_view detail);
inline std::unexpected<base::Error> failf(const base::Error& err, std::string_view detail) {
  return base::fail(wrapf(err, detail));
}

}  // namespace tarnwick::guard::detail
