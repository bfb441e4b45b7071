#include "agent/models/models.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/http_async.hpp"
#include "base/lenient.hpp"
#include "base/rawjson.hpp"
#include "base/sse.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::models {

namespace rawjson = base::rawjson;
using base::Context;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxModels = 16;
constexpr std::size_t kMaxKey = 4096;
constexpr std::size_t kWholeLimit = 1 << 20;
constexpr std::size_t kStreamLimit = 4 << 20;
constexpr std::size_t kMaxLine = 262144;

bool on_this_machine(std::string_view host) {
  if (base::ascii_lower(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, loop);
  }
  return false;
}

std::string trim_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A member of the request: its raw bytes pass on as they came.
void append_member(std::string& out, std::string_view key, std::string_view raw) {
  if (out.size() > 1) out += ',';
  rawjson::AppendString(out, key);
  out += ':';
  out += raw;
}

}  // namespace

// Written in the order the service reads them, not sorted.
using ordered = nlohmann::ordered_json;

std::string ToJSON(const std::vector<Listed>& listed) {
  ordered out = ordered::array();
  for (const auto& l : listed) {
    out.push_back({{"name", l.name},
                   {"context_tokens", l.context_tokens ? ordered(*l.context_tokens) : ordered()}});
  }
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Problem(std::string_view message) {
  return ordered{{"error", {{"type", "tarnwick_agent"}, {"message", message}}}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

Answer Fail(int status, std::string_view message) { return {status, Problem(message)}; }

bool ValidName(std::string_view name) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._:-]{0,79}$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

base::Result<std::string> ReadKey(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return base::fail(fmt::format("the key file {} could not be read", path));
  const std::string_view key = base::trim_space(*text);
  if (key.empty() || key.size() > kMaxKey || key.find_first_of(" \t\r\n") != key.npos) {
    return base::fail(fmt::format("the key file {} must hold one key on one line", path));
  }
  return std::string(key);
}

base::Result<Set> Set::Load(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) {
    if (base::is(text.error(), base::ErrNotExist())) return Set{};
    return base::fail(text.error());
  }
  std::vector<Model> list;
  const auto damaged = [&](std::string_view why) {
    return base::fail(fmt::format("{} is not a list of models: {}", path, why));
  };
  const json parsed =
      base::json_bytes(*text) ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
  if (parsed.is_discarded()) return damaged("it is not JSON");
  if (!parsed.is_array() && !parsed.is_null()) return damaged("it is not a list");
  for (const auto& entry : parsed.is_null() ? json::array() : parsed) {
    if (entry.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!entry.is_object()) return damaged("an entry is not an object");
    Model m;
    for (auto [key, into] :
         {std::pair{"name", &m.name}, std::pair{"url", &m.url},
          std::pair{"served_name", &m.served_name}, std::pair{"api_key_file", &m.api_key_file}}) {
      const auto v = entry.find(key);
      if (v == entry.end() || v->is_null()) continue;
      if (!base::lenient::read_into(*v, *into)) {
        return damaged(fmt::format("{} is not a text", base::quote(key)));
      }
    }
    if (const auto n = entry.find("context_tokens");
        n != entry.end() && !base::lenient::read_into(*n, m.context_tokens)) {
      return damaged("\"context_tokens\" is not a whole number");
    }
    list.push_back(std::move(m));
  }
  return Of(path, list);
}

base::Result<Set> Set::Of(const std::string& label, const std::vector<Model>& list) {
  if (list.size() > kMaxModels) {
    return base::fail(
        fmt::format("{} lists {} models; at most {}", label, list.size(), kMaxModels));
  }
  Set set;
  for (Model m : list) {
    if (!ValidName(m.name)) {
      return base::fail(
          fmt::format("{}: {} is not a model name (letters, digits, . _ : -, up to 80)", label,
                      base::quote(m.name)));
    }
    const auto address = base::web_address(m.url);
    if (!address) {
      return base::fail(fmt::format("{}: model {} needs a url like http://127.0.0.1:8081", label,
                                    base::quote(m.name)));
    }
    if (!m.api_key_file.empty()) {
      if (!address->https && !on_this_machine(address->host)) {
        return base::fail(
            fmt::format("{}: model {} has a key, so its url must be on this machine or https",
                        label, base::quote(m.name)));
      }
      if (auto key = ReadKey(m.api_key_file); !key) {
        return base::fail(
            fmt::format("{}: model {}: {}", label, base::quote(m.name), key.error().message()));
      }
    }
    if (set.by_name_.count(m.name)) {
      return base::fail(fmt::format("{}: model {} is listed twice", label, base::quote(m.name)));
    }
    m.url = trim_slashes(std::move(m.url));
    set.order_.push_back(m.name);
    set.by_name_.emplace(m.name, std::move(m));
  }
  return set;
}

bool Set::Has(const std::string& name) const { return by_name_.count(name) > 0; }

std::vector<Listed> Set::List() const {
  std::vector<Listed> out;
  for (const auto& name : order_) {
    const auto& m = by_name_.at(name);
    out.push_back({name, m.context_tokens > 0 ? std::optional(m.context_tokens) : std::nullopt});
  }
  return out;
}

Answer Set::Chat(const Context& ctx, const std::string& name, const std::string& body) const {
  return post(ctx, name, body, nullptr);
}

Answer Set::ChatStream(const Context& ctx, const std::string& name, const std::string& body,
                       const Emit& emit) const {
  return post(ctx, name, body, &emit);
}

// One call's reading of the answer, whole or as an event stream.
struct Set::Sent {
  const Emit* emit = nullptr;
  int status = 0;
  bool streaming = false;  // a 200 event stream read line by line
  std::string whole;       // the answer that is not an event stream
  bool too_large = false;
  base::sse::Lines lines{{.held = kMaxLine, .line = kMaxLine}};
  std::size_t total = 0;
  bool done = false;           // "[DONE]" seen
  std::optional<Answer> stop;  // the stream ended early with this answer
  bool line_too_long = false;

  // False stops the transfer.
  bool take(std::string_view bytes) {
    if (!streaming) {
      const std::size_t room = kWholeLimit + 1 - whole.size();
      whole.append(bytes.substr(0, room));
      if (whole.size() > kWholeLimit) {
        too_large = true;
        return false;
      }
      return true;
    }
    const auto fed = lines.feed(bytes, [this](std::string_view l) { return on_line(l); });
    if (fed == base::sse::Lines::Fed::too_long) line_too_long = true;
    return fed == base::sse::Lines::Fed::more;
  }

  bool on_line(std::string_view l) {
    const auto data = base::sse::data(l);
    if (!data) return true;
    const std::string_view payload = base::trim_space(*data);
    if (payload == "[DONE]") {
      done = true;
      return false;
    }
    if (payload.empty() || payload.front() != '{' || !rawjson::Valid(payload)) return true;
    total += payload.size();
    if (total > kStreamLimit) {
      stop = Fail(502, "the model's answer is larger than 4 MB");
      return false;
    }
    if (!(*emit)(std::string(payload))) {
      stop = Fail(502, "the answer could not be sent on");
      return false;
    }
    return true;
  }
};

// One call on its way: the request, the client that sends it, its limit and
// the reading of its answer. Held in one place: the request's callbacks point
// into it.
struct Set::Call {
  Sent sent;
  base::http::Request r;
  const base::http::Client* client = nullptr;
  Context parent = Context::background();
  Context ctx = Context::background();
  Context::Clock::time_point deadline{};

  // Only the call's own limit is a timeout: a cancelled call is not.
  bool limit_passed() const { return Context::Clock::now() >= deadline && !parent.done(); }
};

std::expected<std::unique_ptr<Set::Call>, Answer> Set::begin(const Context& parent,
                                                             const std::string& name,
                                                             const std::string& body,
                                                             const Emit* emit) const {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) {
    return std::unexpected(Fail(404, "this machine does not serve that model"));
  }
  const Model& m = found->second;
  if (rawjson::KindOf(body) != rawjson::Kind::Object) {
    return std::unexpected(Fail(400, "the request is not a JSON object"));
  }
  const auto members = rawjson::ObjectMembers(body);
  if (!members) {
    return std::unexpected(Fail(400, "the request is not a JSON object"));
  }

  // Every member but "model" and "stream" keeps its bytes: a round trip
  // through a number type would change values such as 1e400.
  std::string request = "{";
  std::optional<std::string_view> model;
  for (const auto& [key, raw] : *members) {
    if (key == "stream") continue;
    if (key == "model") {
      model = raw;
      continue;
    }
    append_member(request, key, raw);
  }
  if (!m.served_name.empty()) {
    std::string named;
    rawjson::AppendString(named, m.served_name);
    append_member(request, "model", named);
  } else if (model) {
    append_member(request, "model", *model);
  }
  append_member(request, "stream", emit ? "true" : "false");
  request += '}';

  const std::string target = m.url + "/v1/chat/completions";
  const auto url = base::parse_uri(target);
  if (!url) {
    return std::unexpected(Fail(502, "the model server's address is not usable"));
  }
  auto call = std::make_unique<Call>();
  base::http::Request& r = call->r;
  r.method = "POST";
  r.url = target;
  r.body = std::move(request);
  r.headers.push_back({"Content-Type", "application/json"});
  if (!m.api_key_file.empty()) {
    auto key = ReadKey(m.api_key_file);
    if (!key) {
      return std::unexpected(Fail(502, "the model server's key could not be read on this machine"));
    }
    r.headers.push_back({"Authorization", "Bearer " + *key});
  }

  const auto limit = emit ? StreamLimit : ChatLimit;
  call->deadline = Context::Clock::now() + limit;
  call->parent = parent;
  call->ctx = parent.with_deadline(call->deadline);

  Sent& sent = call->sent;
  sent.emit = emit;
  r.on_headers = [&sent, emit](const base::http::Response& head) {
    sent.status = head.status;
    const auto type = head.header("Content-Type");
    sent.streaming = emit && head.status == 200 && type && type->starts_with("text/event-stream");
  };
  r.on_body = [&sent](std::string_view bytes) { return sent.take(bytes); };

  // A server on this machine is reached directly: a user's proxy cannot
  // reach this machine's loopback, and has no business seeing these calls.
  // Its connections stay open: a call then costs no connect on the way.
  static const base::http::Client direct(base::http::Options{.no_proxy = true, .keep_alive = true});
  static const base::http::Client fresh;
  call->client = Client ? Client.get() : on_this_machine(url->encoded_host()) ? &direct : &fresh;
  return call;
}

Answer Set::end(Call& call, const base::Result<base::http::Response>& got) {
  Sent& sent = call.sent;
  if (!got && sent.status == 0) {
    if (call.limit_passed()) return Fail(504, "the model server did not answer in time");
    return Fail(502, "the model server on this machine could not be reached");
  }
  if (!sent.streaming) {
    if (sent.too_large) return Fail(502, "the model server's answer is larger than 1 MB");
    if (!got) return Fail(502, "the model server's answer could not be read");
    const auto value = std::string_view(sent.whole).substr(rawjson::SkipWS(sent.whole, 0));
    if (rawjson::KindOf(value) != rawjson::Kind::Object || !rawjson::Valid(value)) {
      return Fail(502, "the model server did not answer with a JSON object");
    }
    return {sent.status, std::move(sent.whole)};
  }
  if (sent.stop) return *sent.stop;
  if (sent.done) return {200, R"({"done":true})"};
  if (!got || sent.line_too_long) {
    if (call.limit_passed()) return Fail(504, "the model server did not finish in time");
    return Fail(502, "the model server's answer stopped before its end");
  }
  // The body ended: a last line without its LF still counts.
  sent.lines.finish([&sent](std::string_view l) { return sent.on_line(l); });
  if (sent.stop) return *sent.stop;
  return {200, R"({"done":true})"};
}

Answer Set::post(const Context& parent, const std::string& name, const std::string& body,
                 const Emit* emit) const {
  const auto began = begin(parent, name, body, emit);
  if (!began) return began.error();
  const auto& call = *began;
  const auto got = call->client->send(call->ctx, call->r);
  return end(*call, got);
}

base::async::Task<Answer> Set::Relay(Context ctx, std::string name, std::string body,
                                     Emit emit) const {
  const auto began = begin(ctx, name, body, emit ? &emit : nullptr);
  if (!began) co_return began.error();
  const auto& call = *began;
  const auto got = co_await base::http::SendAsync(*call->client, call->ctx, call->r);
  co_return end(*call, got);
}

}  // namespace tarnwick::models
