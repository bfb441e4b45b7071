// The working rules page: pausing by hand and the rules themselves.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> rules_rows() {
  using A = Arg;
  return {
      {"set_paused", Run::task, nullptr, nullptr, {{"paused", A::boolean}}},
      {"set_rules", Run::task, nullptr, nullptr, {{"rules", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
