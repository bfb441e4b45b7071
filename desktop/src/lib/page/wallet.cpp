// The wallet page.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> wallet_rows() {
  using A = Arg;
  return {
      {"wallet_view", Run::task},
      {"wallet_convert", Run::task, nullptr, nullptr, {{"amount", A::whole}, {"key", A::text}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
