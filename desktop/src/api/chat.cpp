#include "desktop/src/api/chat.hpp"

#include <sodium.h>

#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace tarnwick::desktop::api {

namespace {

constexpr std::string_view kDone = "[DONE]";

// Unicode White_Space at the start only.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const base::Decoded d = base::decode_rune(text, pos);
    if (!d.valid || !base::is_white_space(d.rune)) break;
    pos += d.size;
  }
  return text.substr(pos);
}

// The text at /choices/0/delta/content, when it is a non-empty string.
const std::string* piece_of(const nlohmann::json& event) {
  auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return nullptr;
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object()) return nullptr;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return nullptr;
  auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return nullptr;
  const auto& text = content->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// The event one line stands for.
EventReader::End read_line(std::string_view raw, std::vector<std::string>& pieces) {
  const std::string line = base::decode_lossy(raw);
  const auto value = base::sse::data(line);
  if (!value) return EventReader::End::none;
  const std::string_view data = trim_start(*value);
  if (data == kDone) return EventReader::End::done;
  const auto event = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (event.is_discarded()) return EventReader::End::none;
  if (event.is_object() && event.contains("error")) return EventReader::End::error;
  if (event.is_object()) {
    if (const std::string* piece = piece_of(event)) pieces.push_back(*piece);
  }
  return EventReader::End::none;
}

// A coin for each race between the stop and the stream.
bool stop_first() {
  unsigned char b = 0;
  randombytes_buf(&b, 1);
  return (b & 1) != 0;
}

}  // namespace

MessageField message_field_index(std::string_view key) {
  constexpr auto kTable = Message::fields();
  if (key == std::get<0>(kTable.fields).key) return MessageField::role;
  if (key == std::get<1>(kTable.fields).key) return MessageField::content;
  return MessageField::ignore;
}

nlohmann::json messages_to_json(const std::vector<Message>& messages) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

EventReader::Split EventReader::feed(std::string_view chunk) {
  Split out;
  if (ended_) return out;
  total_ += chunk.size();
  if (total_ > kMaxTotal) {
    ended_ = true;
    out.end = End::too_long;
    return out;
  }
  End end = End::none;
  const auto fed = lines_.feed(chunk, [&](std::string_view line) {
    end = read_line(line, out.pieces);
    return end == End::none;
  });
  if (fed == base::sse::Lines::Fed::more) return out;
  ended_ = true;
  if (fed == base::sse::Lines::Fed::too_long) {
    out.pieces.clear();
    end = End::too_long;
  }
  out.end = end;
  return out;
}

std::expected<bool, Failure> chat_stream(const base::Context& ctx, const Service& service,
                                         std::string_view token, const ChatAsk& ask,
                                         const StopListen& listen,
                                         const std::function<void(const std::string&)>& piece,
                                         const ChatStreamLimits& limits) {
  if (!id_check(ask.quorl_id) || !model_name_check(ask.model) || ask.messages.empty()) {
    return std::unexpected(Failure::question("invalid"));
  }
  nlohmann::ordered_json body;
  body["model"] = ask.model;
  body["messages"] = messages_to_json(ask.messages);
  body["stream"] = true;
  if (ask.price && *ask.price != 0) body["accept_price"] = *ask.price;

  base::http::Request req;
  req.method = "POST";
  req.url = service.url("/" + ask.route + "/" + ask.quorl_id + "/chat/completions");
  req.timeout = limits.timeout;
  if (!bearer_safe(token)) return std::unexpected(Failure::of("network"));
  req.headers = {{"Authorization", "Bearer " + std::string(token)},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
  req.body = record::dump(body);

  // What the stop listener and the transfer share.
  struct Shared {
    std::mutex mu;
    bool stopped = false;        // the listener was woken
    bool reading_error = false;  // an error answer is being read: no stop then
  };
  // The listener owns its share: a stop that comes as the ask ends writes
  // into nothing the ask has already left behind.
  const auto owned = std::make_shared<Shared>();
  Shared& shared = *owned;
  const base::Context transfer = ctx.with_cancel();
  // Registered before anything is sent, so a stop from now on is seen.
  const std::function<void()> forget = listen([owned, transfer] {
    std::lock_guard lock(owned->mu);
    owned->stopped = true;
    if (!owned->reading_error) transfer.cancel();
  });
  struct Forget {
    const std::function<void()>& fn;
    ~Forget() { fn(); }
  } forget_on_end{forget};

  std::optional<std::uint16_t> status;
  std::string error_body;
  EventReader reader;
  enum class Outcome { running, done, stopped, broken_off } outcome = Outcome::running;
  const auto stop_wins = [&shared] {
    std::lock_guard lock(shared.mu);
    return shared.stopped && stop_first();
  };

  req.on_headers = [&](const base::http::Response& r) {
    status = static_cast<std::uint16_t>(r.status);
    if (r.status >= 200 && r.status <= 299) return;
    std::lock_guard lock(shared.mu);
    if (shared.stopped && stop_first()) {
      // The stop was there as the head came: it wins this wait.
      transfer.cancel();
      return;
    }
    shared.reading_error = true;
  };
  req.on_body = [&](std::string_view chunk) {
    if (!status || *status < 200 || *status > 299) {
      if (error_body.size() + chunk.size() > EventReader::kMaxTotal) return false;
      error_body.append(chunk);
      return true;
    }
    if (stop_wins()) {
      outcome = Outcome::stopped;
      return false;
    }
    EventReader::Split split = reader.feed(chunk);
    for (const auto& p : split.pieces) piece(p);
    switch (split.end) {
      case EventReader::End::none:
        return true;
      case EventReader::End::done:
        outcome = Outcome::done;
        return false;
      case EventReader::End::error:
      case EventReader::End::too_long:
        outcome = Outcome::broken_off;
        return false;
    }
    return false;
  };

  auto sent = service.client->send(transfer, req);
  switch (outcome) {
    case Outcome::done:
      return false;
    case Outcome::stopped:
      return true;
    case Outcome::broken_off:
      return std::unexpected(Failure::of("broken_off"));
    case Outcome::running:
      break;
  }
  bool reading_error = false;
  bool stopped = false;
  {
    std::lock_guard lock(shared.mu);
    reading_error = shared.reading_error;
    stopped = shared.stopped;
  }
  if (status && (*status < 200 || *status > 299) && reading_error) {
    return std::unexpected(api_error_body(Reply{*status, std::move(error_body), sent.has_value()}));
  }
  if (stopped && (!ctx.done())) return true;
  if (!status) return std::unexpected(Failure::of("network"));
  if (*status < 200 || *status > 299) return std::unexpected(Failure::of("network"));
  // The body ended, or broke off, without the end mark.
  return std::unexpected(Failure::of("broken_off"));
}

}  // namespace tarnwick::desktop::api
