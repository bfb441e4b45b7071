#include "base/text.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/public/public.hpp"

namespace tarnwick::desktop::public_ {

namespace {

constexpr std::size_t kMaxMessages = 60;
constexpr std::size_t kMaxCharacters = 32000;
constexpr std::chrono::seconds kChatLimit{330};

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += base::decode_rune(text, pos).size;
  return n;
}

// The conversation's own checks, first to last; none when it may be sent.
std::optional<api::Failure> conversation_problem(const std::vector<api::Message>& messages) {
  if (messages.empty()) return api::Failure::question("invalid");
  const api::Message& last = messages.back();
  if (last.role != "user" || base::trim_space(last.content).empty()) {
    return api::Failure::question("invalid");
  }
  for (const auto& m : messages) {
    if (m.role != "user" && m.role != "assistant") return api::Failure::question("invalid");
  }
  if (messages.size() > kMaxMessages) return api::Failure::of("chat_too_long");
  std::size_t characters = 0;
  for (const auto& m : messages) characters += code_points(m.content);
  if (characters > kMaxCharacters) return api::Failure::of("chat_too_long");
  return std::nullopt;
}

}  // namespace

api::CommandResult ask(const base::Context& ctx, const session::Session& session,
                       const std::string& settings_path, const std::string& model,
                       const std::vector<api::Message>& messages,
                       const std::optional<api::Guest>& guest, const api::StopListen& listen,
                       const std::function<void(const std::string&)>& piece,
                       const api::ChatStreamLimits& limits) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  api::ChatAsk question{.model = model, .messages = messages};
  if (guest) {
    question.route = "public_quorls";
    question.quorl_id = guest->quorl_id;
    question.price = guest->accept_price;
  } else {
    auto joined = pairing::settings_joined_quorl(settings_path);
    if (!joined) return std::unexpected(std::move(joined.error()));
    question.route = "quorls";
    question.quorl_id = joined->id;
  }
  auto asked = api::chat_stream(ctx, session.service(), *token, question, listen, piece, limits);
  if (!asked) return std::unexpected(std::move(asked.error()));
  return api::Json(*asked ? "stopped" : "done");
}

api::CommandResult chat_status(const base::Context& ctx, const session::Session& session) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  const api::Service& service = session.service();
  auto status =
      api::api_send_decode<api::ChatStatus>(ctx, service, {"GET", service.url("/chat")}, *token);
  if (!status) return std::unexpected(std::move(status.error()));
  return record::write(*status);
}

api::CommandResult chat_ask(const base::Context& ctx, const session::Session& session,
                            const std::vector<api::Message>& messages) {
  if (auto problem = conversation_problem(messages)) return std::unexpected(std::move(*problem));
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  const api::Service& service = session.service();
  api::ApiRequest req{"POST", service.url("/chat/messages")};
  req.body = api::Json{{"messages", api::messages_to_json(messages)}};
  req.timeout = kChatLimit;
  auto answer = api::api_send_decode<api::ChatAnswer>(ctx, service, req, *token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return record::write(*answer);
}

}  // namespace tarnwick::desktop::public_
