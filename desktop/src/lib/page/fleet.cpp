// The fleet page: the owner's quorls and devices, and enrollment codes.
#include "desktop/src/lib/page/page.hpp"

// The module whose commands these are, and what their adapters take.
#include "desktop/src/fleet/fleet.hpp"
#include "desktop/src/lib/page/computer.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

api::CommandResult quorls_view(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return fleet::quorls_view(ctx, *c.session, *c.agent);
}

api::CommandResult quorl_create(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::quorl_create(ctx, *c.session, *c.agent, a.text("name"));
}

api::CommandResult quorl_rename(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::quorl_rename(ctx, *c.session, *c.agent, c.settings->path, a.text("quorl_id"),
                             a.text("name"));
}

api::CommandResult quorl_delete(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::quorl_delete(ctx, *c.session, *c.agent, c.settings->path, a.text("quorl_id"));
}

api::CommandResult quorl_member(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::quorl_member(ctx, *c.session, *c.agent, c.settings->path, a.text("quorl_id"),
                             a.text("device_id"), a.boolean("add"));
}

api::CommandResult devices_view(const base::Context& ctx, ComputerParts& c, const shell::Args&) {
  return fleet::devices_view(ctx, *c.session, *c.agent);
}

api::CommandResult device_rename(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::device_rename(ctx, *c.session, *c.agent, a.text("device_id"), a.text("name"));
}

api::CommandResult device_remove(const base::Context& ctx, ComputerParts& c, const shell::Args& a) {
  return fleet::device_remove(ctx, *c.session, *c.agent, a.text("device_id"));
}

api::CommandResult enrollment_codes(const base::Context& ctx, session::Session& s,
                                    const shell::Args& a) {
  return fleet::enrollment_codes(ctx, s, a.whole("count"));
}

}  // namespace

std::vector<CommandEntry> fleet_rows() {
  using A = Arg;
  return {
      {"quorls_view", Run::task, nullptr, &on_service<quorls_view>},
      {"quorl_create", Run::task, nullptr, &on_service<quorl_create>, {{"name", A::text}}},
      {"quorl_rename",
       Run::task,
       nullptr,
       &on_service<quorl_rename>,
       {{"quorl_id", A::text}, {"name", A::text}}},
      {"quorl_delete", Run::task, nullptr, &on_service<quorl_delete>, {{"quorl_id", A::text}}},
      {"quorl_member",
       Run::task,
       nullptr,
       &on_service<quorl_member>,
       {{"quorl_id", A::text}, {"device_id", A::text}, {"add", A::boolean}}},
      {"devices_view", Run::task, nullptr, &on_service<devices_view>},
      {"device_rename",
       Run::task,
       nullptr,
       &on_service<device_rename>,
       {{"device_id", A::text}, {"name", A::text}}},
      {"device_remove", Run::task, nullptr, &on_service<device_remove>, {{"device_id", A::text}}},
      {"enrollment_codes",
       Run::task,
       nullptr,
       &on_session<enrollment_codes>,
       {{"count", A::whole}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
