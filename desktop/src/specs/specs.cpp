#include "desktop/src/specs/specs.hpp"

#include <sys/stat.h>
#include <unicode/unistr.h>

#include "base/child.hpp"
#include "base/text.hpp"
#include "desktop/src/agent/signed_in.hpp"
#include "desktop/src/platform/process.hpp"

namespace tarnwick::desktop::specs {

namespace {

constexpr std::string_view kAgentPrefix = "tarnwick-agent:";
// What is kept of each of the benchmark's outputs: its result is a small
// record, and its reason the last line of its error output.
constexpr std::size_t kBenchOutputLimit = 8u << 20;

api::CommandResult fleet_answer(const base::Context& ctx, const api::Service& service,
                                std::string_view token, std::string_view device_id) {
  auto found = fleet_read(ctx, service, token, device_id);
  if (!found) return std::unexpected(std::move(found.error()));
  return api::Json::parse(specs_view_write(*found));
}

std::string lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

}  // namespace

std::expected<std::optional<Specs>, api::Failure> fleet_read(const base::Context& ctx,
                                                             const api::Service& service,
                                                             std::string_view token,
                                                             std::string_view device_id) {
  auto fleet =
      api::api_send_decode<FleetReply>(ctx, service, {"GET", service.url("/fleet")}, token);
  if (!fleet) return std::unexpected(std::move(fleet.error()));
  for (auto& s : fleet->devices) {
    if (s.id == device_id) return std::optional<Specs>(std::move(s));
  }
  return std::optional<Specs>();
}

base::Result<Device> retest_reply_decode(std::string_view body) {
  auto reply = record::read<RetestReply>(body);
  if (!reply) return std::unexpected(reply.error());
  return reply->device;
}

std::string specs_view_write(const std::optional<Specs>& specs) {
  return specs ? record::write_text(*specs) : std::string("null");
}

api::CommandResult specs(const base::Context& ctx, const session::Session& session,
                         const agent::Agent& agent) {
  auto who = agent::signed_in_device(ctx, session, agent);
  if (!who) return std::unexpected(std::move(who.error()));
  return fleet_answer(ctx, session.service(), who->token, who->device_id);
}

api::CommandResult retest(const base::Context& ctx, const session::Session& session,
                          const agent::Agent& agent) {
  auto who = agent::signed_in_device(ctx, session, agent);
  if (!who) return std::unexpected(std::move(who.error()));
  const auto& [token, device_id] = *who;
  if (!api::id_check(device_id)) return api::failure("bad_answer");
  const api::Service& service = session.service();
  auto reply = api::api_send(ctx, service,
                             {"POST", service.url("/devices/" + device_id + "/retest")}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(api::api_error_body(*reply));
  }
  if (!reply->body_whole || !retest_reply_decode(api::standard_text(reply->body))) {
    return api::failure("bad_answer");
  }
  return fleet_answer(ctx, service, token, device_id);
}

std::string bench_message(std::string_view err) {
  const std::string text = base::decode_lossy(err);
  std::string_view line;
  std::size_t end = text.size();
  for (;;) {
    const std::size_t lf = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t from = lf == std::string::npos ? 0 : lf + 1;
    std::string_view candidate = std::string_view(text).substr(from, end - from);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (!base::trim_space(candidate).empty()) {
      line = candidate;
      break;
    }
    if (lf == std::string::npos) break;
    end = lf;
  }
  if (line.empty()) return "the test did not run";
  line = base::trim_space(line);
  while (line.starts_with(kAgentPrefix)) line.remove_prefix(kAgentPrefix.size());
  return std::string(base::trim_space(line));
}

std::optional<BenchOutcome> agent_bench_run(const base::Context& ctx, const agent::Agent& agent) {
  const agent::AgentCommand command = agent::agent_command(agent, {"bench"});
  base::ChildSpec spec;
  spec.argv = command.argv;
  spec.env = platform::environment_with(command.env);
  spec.out = base::Stream::pipe;
  spec.err = base::Stream::pipe;
  // Both pipes are read together until the agent ends, however long it runs;
  // past the limit, the output is read and dropped.
  base::RunOptions options;
  options.drain_after_exit = std::chrono::seconds(1);
  options.max_output = kBenchOutputLimit;
  options.err_keeps_end = true;
  auto ran = base::run(ctx, spec, options);
  if (!ran) {
    if (ctx.done()) return std::nullopt;
    return BenchOutcome(std::in_place_index<1>,
                        "the agent could not be started: " + ran.error().message());
  }
  if (ran->ended.code == 0) {
    auto result = nlohmann::json::parse(ran->out, nullptr, /*allow_exceptions=*/false);
    if (result.is_discarded())
      return BenchOutcome(std::in_place_index<1>,
                          "the test printed something that is not its result");
    return BenchOutcome(std::in_place_index<0>, std::move(result));
  }
  return BenchOutcome(std::in_place_index<1>, bench_message(ran->err));
}

api::Json test_result(const BenchOutcome& outcome) {
  api::Json out = api::Json::object();
  if (const auto* result = std::get_if<nlohmann::json>(&outcome)) {
    out["result"] = api::Json(*result);
    out["why"] = nullptr;
    out["detail"] = nullptr;
    return out;
  }
  const std::string& message = std::get<std::string>(outcome);
  const std::string folded = lower(message);
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"no python", "no_python"},
      {"pytorch is not installed", "no_torch"},
      {"no cuda", "no_card"},
      {"could not be started", "no_agent"},
  };
  out["result"] = nullptr;
  for (const auto& [text, why] : kReasons) {
    if (folded.find(text) != std::string::npos) {
      out["why"] = why;
      out["detail"] = nullptr;
      return out;
    }
  }
  out["why"] = "failed";
  out["detail"] = message;
  return out;
}

api::CommandResult test_computer(const base::Context& ctx, const agent::Agent& agent) {
  struct stat st {};
  if (::stat(agent.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return api::failure("no_agent");
  }
  auto outcome = agent_bench_run(ctx, agent);
  if (!outcome) return api::failure("agent_silent");
  return test_result(*outcome);
}

}  // namespace tarnwick::desktop::specs
