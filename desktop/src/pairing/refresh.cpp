#include "desktop/src/pairing/refresh.hpp"

#include "desktop/src/platform/idle.hpp"
#include "desktop/src/platform/power.hpp"
#include "desktop/src/report/report.hpp"

namespace tarnwick::desktop::pairing {

namespace {

class SystemInputs final : public rules::RuleInputs {
 public:
  std::optional<std::uint64_t> idle_seconds() override { return idle_.idle_seconds(); }
  rules::PowerSource power() override { return power_.source(); }
  int minute_of_day() override { return platform::local_minute_of_day(); }

 private:
  platform::SystemIdleClock idle_;
  platform::SystemPowerMeter power_;
};

// Reads, changes and writes the rules under the settings lock.
bool change_rules(const std::string& path, const std::function<void(Rules&)>& change) {
  auto done = settings_change(path, [&](Settings& s) {
    change(s.rules);
    s.rules = rules::rules_normalised(s.rules);
    return true;
  });
  return done.has_value();
}

}  // namespace

api::Json status_view_json(const ComputerView& view) {
  api::Json out = api::Json::object();
  out["agent"] = record::write(view.agent);
  api::quorl_field_write(out, view.quorl);
  out["rules"] = record::write(view.rules);
  out["held"] = view.held ? api::Json(rules::wait_reason_name(*view.held)) : api::Json();
  return out;
}

std::string status_view_write(const ComputerView& view) {
  return record::dump(status_view_json(view));
}

rules::RuleInputs& system_rule_inputs() {
  static SystemInputs inputs;
  return inputs;
}

ComputerView agent_refresh(agent::Agent& agent, shell::TrayLine& line,
                           const std::string& settings_path, rules::RuleInputs& inputs) {
  const Settings settings = settings_parse(settings_path);
  ComputerView view;
  view.quorl = settings.quorl;
  view.rules = rules::rules_normalised(settings.rules);
  view.held = rules::wait_reason(view.rules, inputs);
  view.agent = agent::agent_ensure_running(agent);

  auto& status = view.agent.status;
  if (status && status->paused != view.held.has_value()) {
    if (auto changed =
            agent::agent_control_request(agent, "POST", view.held ? "/v1/pause" : "/v1/resume")) {
      status = std::move(changed);
    }
  }
  if (view.agent.trouble && view.agent.found && !view.agent.orphan) {
    // One report a run at most: the reporter files each distinct text once.
    if (auto reporter = report::process_reporter()) {
      report::report_error_detached(reporter, "agent",
                                    "the agent keeps stopping, or could not be started");
    }
  }
  line.set_text(rules::status_line_text({.trouble = view.agent.trouble.has_value(),
                                         .has_status = status.has_value(),
                                         .enrolled = view.agent.enrolled,
                                         .paused = status && status->paused,
                                         .connected = status && status->connected,
                                         .reason = view.held}));
  return view;
}

api::CommandResult computer(agent::Agent& agent, shell::TrayLine& line,
                            const std::string& settings_path, rules::RuleInputs& inputs) {
  return status_view_json(agent_refresh(agent, line, settings_path, inputs));
}

api::CommandResult set_paused(agent::Agent& agent, shell::TrayLine& line,
                              const std::string& settings_path, rules::RuleInputs& inputs,
                              bool paused) {
  if (!change_rules(settings_path, [&](Rules& r) { r.paused_by_hand = paused; })) {
    return api::failure("settings");
  }
  const ComputerView view = agent_refresh(agent, line, settings_path, inputs);
  if (!view.agent.status) return api::failure("agent_silent");
  return status_view_json(view);
}

api::CommandResult set_rules(agent::Agent& agent, shell::TrayLine& line,
                             const std::string& settings_path, rules::RuleInputs& inputs,
                             const Rules& given) {
  const bool written = change_rules(settings_path, [&](Rules& r) {
    const bool by_hand = r.paused_by_hand;
    r = given;
    r.paused_by_hand = by_hand;
  });
  if (!written) return api::failure("settings");
  return status_view_json(agent_refresh(agent, line, settings_path, inputs));
}

}  // namespace tarnwick::desktop::pairing
