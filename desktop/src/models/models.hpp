// Models on this computer: the quorl's catalogue of open models, this
// computer as a host of models, the models the quorl serves, and ordering a
// model onto this computer or off it.
//
// Each call blocks on the network, the credential store and the agent's
// control endpoint: run it on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/api.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::models {

struct CatalogueModel {
  std::string name;
  std::string title;
  std::string about;
  std::string licence;
  std::string parameters;
  std::uint64_t min_vram_mb = 0;
  std::uint64_t size_bytes = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("CatalogueModel", r::required("name", &CatalogueModel::name),
                    r::required("title", &CatalogueModel::title),
                    r::defaulted("about", &CatalogueModel::about),
                    r::defaulted("licence", &CatalogueModel::licence),
                    r::defaulted("parameters", &CatalogueModel::parameters),
                    r::defaulted("min_vram_mb", &CatalogueModel::min_vram_mb),
                    r::defaulted("size_bytes", &CatalogueModel::size_bytes));
  }
};

struct Hosted {
  std::string name;
  std::string state;  // the machine's own word, passed on
  std::optional<std::uint64_t> done_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> detail;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Hosted", r::required("name", &Hosted::name),
                    r::required("state", &Hosted::state),
                    r::optional("done_bytes", &Hosted::done_bytes),
                    r::optional("total_bytes", &Hosted::total_bytes),
                    r::optional("detail", &Hosted::detail))
        .optional_tail();
  }
};

struct Machine {
  std::string device_id;
  std::string name;
  bool online = false;
  bool can_host = false;
  std::optional<std::uint64_t> vram_total_mb;
  std::optional<std::uint64_t> disk_free_mb;
  std::vector<Hosted> hosting;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Machine", r::required("device_id", &Machine::device_id),
                    r::required("name", &Machine::name), r::defaulted("online", &Machine::online),
                    r::defaulted("can_host", &Machine::can_host),
                    r::optional("vram_total_mb", &Machine::vram_total_mb),
                    r::optional("disk_free_mb", &Machine::disk_free_mb),
                    r::defaulted("hosting", &Machine::hosting))
        .optional_tail();
  }
};

struct Served {
  std::string name;
  std::vector<std::string> machines;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Served", r::required("name", &Served::name),
                    r::defaulted("machines", &Served::machines));
  }
};

// GET /quorls/{q}/hosting
struct Hosting {
  std::vector<CatalogueModel> catalogue;
  std::vector<Machine> machines;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Hosting", r::required("catalogue", &Hosting::catalogue),
                    r::required("machines", &Hosting::machines));
  }
};

// GET /quorls/{q}/models
struct ServedReply {
  std::vector<Served> models;

  static constexpr auto fields() {
    return record::table("Reply", record::required("models", &ServedReply::models));
  }
};

struct ModelsView {
  std::vector<CatalogueModel> catalogue;
  std::optional<Machine> this_;  // "this": this computer's machine, if the quorl has it
  std::vector<Served> served;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("ModelsView", r::required("catalogue", &ModelsView::catalogue),
                    r::optional("this", &ModelsView::this_),
                    r::required("served", &ModelsView::served));
  }
};

// Hosting first, then the served models; the first failure ends it.
std::expected<ModelsView, api::Failure> models_read(const base::Context& ctx,
                                                    const api::Service& service,
                                                    std::string_view token,
                                                    std::string_view quorl_id,
                                                    const std::optional<std::string>& device_id);

// {"catalogue", "this", "served"}.
api::Json catalogue_view_write(const ModelsView& view);

api::CommandResult models(const base::Context& ctx, const session::Session& session,
                          const agent::Agent& agent, const std::string& settings_path);

api::CommandResult order_model(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent, const std::string& settings_path,
                               std::string_view model, bool install,
                               std::chrono::milliseconds limit = std::chrono::seconds(90));

}  // namespace tarnwick::desktop::models
