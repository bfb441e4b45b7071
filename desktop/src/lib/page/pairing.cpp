// The pairing page: this computer, pairing it, joining a quorl, unpairing and
// uninstalling.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> pairing_rows() {
  using A = Arg;
  return {
      {"computer", Run::task},
      {"pair", Run::task, nullptr, nullptr, {{"name", A::text}}},
      {"join_quorl", Run::task, nullptr, nullptr, {{"quorl", A::any}}},
      {"unpair", Run::task},
      {"uninstall", Run::task, nullptr, nullptr, {{"choices", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
