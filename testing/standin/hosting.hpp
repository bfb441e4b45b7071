// The stand-in service's open models and the hardware of the account's
// computers, in memory: the catalogue a quorl's computers may host, each
// machine as a host, orders of a model onto a machine, the models a quorl
// serves, the fleet list with each computer's last report and review, and the
// retest request.
//
//   GET    /api/v1/quorls/Q/hosting             -> {"catalogue": [...], "machines": [{"device_id",
//          "name", "online", "can_host", "vram_total_mb", "disk_free_mb", "hosting": [{"name",
//          "state", "done_bytes", "total_bytes", "detail"}]}]}
//   GET    /api/v1/quorls/Q/models              -> {"models": [{"name", "machines"}]}, the
//          models some machine of Q has "ready"
//   PUT    /api/v1/quorls/Q/devices/D/models/M  -> 200 {"state": "downloading"}; 404 for an
//          unknown quorl, device or model
//   DELETE /api/v1/quorls/Q/devices/D/models/M  -> 204
//   GET    /api/v1/fleet                        -> {"devices": [Specs]}
//   POST   /api/v1/devices/D/retest             -> {"device": {"approval": "pending"}};
//          409 "no_change" while pending, 409 "no_retest" when approved, 429
//          "retest_limit" after three
//
// A catalogue model with a file (offer_file) is ordered from the device's
// agent: the order goes over the device WebSocket as "model_install" or
// "model_remove" {"id", "order"} and the answer waits for the agent's
// "model_result". The agent's refusal becomes 409 "no_runtime", "taken",
// "too_many" or "refused"; a device without a connection is 409 "offline";
// no result in time is 504 "timeout". The machine's hosting entries then
// follow the agent's "models" reports ("can_host" follows "runtime"). A
// model without a file is only recorded: its entry is "downloading" until a
// test sets its state (409 "taken" when ordered again, 409 "too_many" past
// four).
//
// Hooks:
//   POST /standin/model_files/M {"path", "context_tokens" (0), "hold_after" (bytes; none)}
//        serves the file at `path` (on this machine) as model M over HTTPS on
//        127.0.0.1 -> {"url", "sha256", "size_bytes", "ca_file"}; with
//        "hold_after" a download stops after that many bytes until
//   POST /standin/model_files_release
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

class Accounts;
class Channels;
class Quorls;
class State;

class Hosting {
 public:
  static constexpr std::size_t kModelsPerMachine = 4;

  // `channels` is used only once requests come.
  Hosting(const State& state, const Accounts& accounts, const Quorls& quorls, Channels& channels);
  ~Hosting();
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  // Where model `model` stands on the device ("ready" makes it served);
  // "" takes it off. A set state stands until the model is ordered again.
  void set_state(std::string_view device_id, std::string_view model, std::string state);
  // The entry's state as the machine shows it.
  std::optional<std::string> state(std::string_view device_id, std::string_view model) const;

  struct Offered {
    std::string url, sha256, ca_file;
    std::int64_t size_bytes = 0;
  };
  // Orders of catalogue model `model` now name the file at `path`, served
  // over HTTPS (see ModelFiles), and go to the device's agent.
  base::Result<Offered> offer_file(std::string_view model, const std::string& path,
                                   std::int64_t context_tokens,
                                   std::optional<std::uint64_t> hold_after = std::nullopt);
  void release_files();
  // How long an order waits for the agent's result (30 s at first).
  void set_order_wait(std::chrono::milliseconds wait);
  // The fleet entry of a device, merged over its default (JSON text).
  void set_specs(std::string_view device_id, std::string_view specs_json);
  void set_approval(std::string_view device_id, std::string approval);

  struct Impl;

 private:
  friend void add_hosting_routes(Router& router, Hosting& hosting);
  std::unique_ptr<Impl> impl_;
};

// `hosting` must outlive the router.
void add_hosting_routes(Router& router, Hosting& hosting);

}  // namespace tarnwick::testing::standin
