// The fleet page: the owner's quorls and devices, and enrollment codes.
#include "desktop/src/lib/page/page.hpp"

namespace tarnwick::desktop::lib::page {

std::vector<CommandEntry> fleet_rows() {
  using A = Arg;
  return {
      {"quorls_view", Run::task},
      {"quorl_create", Run::task, nullptr, nullptr, {{"name", A::text}}},
      {"quorl_rename", Run::task, nullptr, nullptr, {{"quorl_id", A::text}, {"name", A::text}}},
      {"quorl_delete", Run::task, nullptr, nullptr, {{"quorl_id", A::text}}},
      {"quorl_member",
       Run::task,
       nullptr,
       nullptr,
       {{"quorl_id", A::text}, {"device_id", A::text}, {"add", A::boolean}}},
      {"devices_view", Run::task},
      {"device_rename", Run::task, nullptr, nullptr, {{"device_id", A::text}, {"name", A::text}}},
      {"device_remove", Run::task, nullptr, nullptr, {{"device_id", A::text}}},
      {"enrollment_codes", Run::task, nullptr, nullptr, {{"count", A::whole}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
