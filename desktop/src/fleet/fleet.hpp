// The quorls and devices boards' commands: the owner's quorls with their
// machines, making, naming and deleting quorls, moving a device in or out,
// the account's devices, naming and removing one, and enrolment codes for
// another machine. Every answer is read afresh from the service after the
// command's own change; nothing is cached.
//
// Each call blocks on the network, the agent and the credential store: run
// it on the runtime's blocking pool with the call's context.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::fleet {

// The name rule of quorls and devices: White_Space cut from both ends, then 1
// to 80 characters without control characters; the trimmed name, or
// "bad_label".
std::expected<std::string, api::Failure> label_check(std::string_view text);

struct QuorlsView {
  std::vector<api::QuorlDetail> quorls;
  std::optional<std::string> this_device;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("QuorlsView", r::required("quorls", &QuorlsView::quorls),
                    r::optional("this_device", &QuorlsView::this_device));
  }
};

struct DevicesView {
  std::vector<api::Device> devices;
  std::optional<std::string> this_device;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("DevicesView", r::required("devices", &DevicesView::devices),
                    r::optional("this_device", &DevicesView::this_device));
  }
};

// The list, then each quorl's detail one at a time; a detail answering 404
// leaves that quorl out, any other failure ends the load.
std::expected<std::vector<api::QuorlDetail>, api::Failure> quorls_load(const base::Context& ctx,
                                                                       const api::Service& service,
                                                                       std::string_view token);
std::expected<std::vector<api::Device>, api::Failure> devices_load(const base::Context& ctx,
                                                                   const api::Service& service,
                                                                   std::string_view token);

// Compact JSON, every key written, none as null.
std::string quorl_view_write(const QuorlsView& view);
std::string device_view_write(const DevicesView& view);

api::CommandResult quorls_view(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent);
api::CommandResult quorl_create(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, std::string_view name);
// Renaming the joined quorl renames it in the settings file too.
api::CommandResult quorl_rename(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id, std::string_view name);
// Deleting the joined quorl leaves this computer in none.
api::CommandResult quorl_delete(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id);
// Moving this computer in or out sets or clears the joined quorl.
api::CommandResult quorl_member(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id, std::string_view device_id, bool add);

api::CommandResult devices_view(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent);
api::CommandResult device_rename(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view device_id,
                                 std::string_view name);
// Never this computer while its agent answers: "this_computer", nothing sent.
api::CommandResult device_remove(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view device_id);
// 1 to 10 codes, else "invalid"; the codes are not kept here.
api::CommandResult enrollment_codes(const base::Context& ctx, const session::Session& session,
                                    std::uint64_t count);

}  // namespace tarnwick::desktop::fleet
