// The update page: looking for a release and installing it.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> update_rows() {
  using A = Arg;
  return {
      {"update_check", Run::task},
      {"update_install", Run::task, nullptr, nullptr, {{"progress", A::channel}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
