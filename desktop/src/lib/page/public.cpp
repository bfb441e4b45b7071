// The public page: public quorls, membership and their chat.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> public_rows() {
  using A = Arg;
  return {
      {"public_view", Run::task},
      {"public_quorls", Run::task, nullptr, nullptr, {{"q", A::text}}},
      {"public_member",
       Run::task,
       nullptr,
       nullptr,
       {{"quorl_id", A::text}, {"attach", A::boolean}}},
      {"public_chat", Run::task, nullptr, nullptr, {{"quorl_id", A::text}}},
      {"chat_status", Run::task},
      {"chat_ask", Run::task, nullptr, nullptr, {{"messages", A::any}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
