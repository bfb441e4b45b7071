#include "agent/enroll/enroll.hpp"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "agent/place/place.hpp"
#include "base/files.hpp"
#include "base/lenient.hpp"
#include "base/text.hpp"
#include "base/uri.hpp"

namespace tarnwick::enroll {

using base::Error;
using base::fail;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

const Error& ErrCodeRejected() {
  static const auto* const err =
      new Error("the code was not accepted: it is unknown, already used or expired");
  return *err;
}

Sealing& Sealer() {
  static Sealing sealing{secret::Keep, secret::Fetch, secret::Forget};
  return sealing;
}

namespace {

// The value at `key` as T, or T's zero when it is absent or does not read:
// each part of the reply stands alone, so one odd member does not hide the
// service's sentence.
template <class T>
T value_at(const json& obj, const char* key) {
  if (!obj.is_object()) return T{};
  auto it = obj.find(key);
  if (it == obj.end()) return T{};
  return base::lenient::read<T>(*it).value_or(T{});
}

std::string text_at(const json& obj, const char* key) { return value_at<std::string>(obj, key); }

}  // namespace

base::Result<Identity> Redeem(const base::Context& ctx, const base::http::Client& client,
                              const std::string& server, const std::string& code,
                              const std::string& name,
                              const std::optional<std::string>& hardware_id) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto not_http = [&] {
    return fail("server address " + base::quote(server) + " is not an http(s) address");
  };
  const auto url = base::web_address(base);
  if (!url) return not_http();
  if (!url->https && url->host != "localhost" && url->host != "127.0.0.1" && url->host != "::1") {
    return fail("refusing to enroll over plain http: use an https address");
  }

  ordered_json body = {{"code", code}, {"name", name}, {"platform", place::System}};
  if (hardware_id && !hardware_id->empty()) body["hardware_id"] = *hardware_id;

  base::http::Request request;
  request.method = "POST";
  request.url = base + "/api/v1/enrollment_codes/redeem";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto reply = client.send(ctx, request);
  if (!reply) return fail(Error::prefixed("could not reach the server: ", reply.error()));

  const json parsed = json::parse(reply->body, nullptr, false);
  const json doc = parsed.is_discarded() ? json::object() : parsed;
  const json device = doc.is_object() && doc.contains("device") ? doc["device"] : json();
  Identity id{base, text_at(device, "id"), text_at(doc, "device_token"), text_at(device, "name"),
              text_at(doc, "manifest_key")};
  if (reply->status == 200 && !id.DeviceID.empty() && id.Token.size() >= TokenPrefix.size() &&
      id.Token.starts_with(TokenPrefix)) {
    return id;
  }
  if (reply->status == 404) return fail(ErrCodeRejected());
  if (reply->status == 429) {
    return fail("too many tries from this address: wait " +
                base::format_duration_ms(value_at<std::int64_t>(doc, "retry_ms")));
  }
  if (const auto error = text_at(doc, "error"); !error.empty()) {
    return fail("the server refused the request: " + error + " " + text_at(doc, "detail"));
  }
  return fail("unexpected answer from the server: status " + std::to_string(reply->status));
}

base::Result<std::string> DefaultPath() {
  auto dir = place::UserConfigDir();
  if (!dir) return fail(dir.error());
  return base::join_path(base::join_path(*dir, "tarnwick"), "agent.json");
}

std::string Encode(const Identity& identity, const secret::Kept& kept) {
  ordered_json doc;
  doc["server"] = identity.Server;
  doc["device_id"] = identity.DeviceID;
  doc["token"] = kept.kind.empty() ? identity.Token : "";
  doc["name"] = identity.Name;
  if (!identity.ManifestKey.empty()) doc["manifest_key"] = identity.ManifestKey;
  if (!kept.kind.empty()) {
    doc["token_kept"] = kept.kind;
    doc["token_sealed"] = kept.sealed;
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

base::Status Save(const std::string& path, const Identity& identity) {
  if (auto made = base::make_dirs(base::parent_dir(path), 0700); !made) return made;
  auto kept = Sealer().seal(identity.DeviceID, identity.Token);
  if (!kept) return fail(kept.error());
  return base::write_file_atomic(path, Encode(identity, *kept), 0600);
}

namespace {

struct Stored {
  Identity identity;
  std::string kept, sealed;
};

// The stored form as written by Encode.
struct StoredForm {
  std::string server, device_id, token, name, manifest_key, token_kept, token_sealed;
  static constexpr auto fields() {
    using base::lenient::field;
    return base::lenient::table(
        field("server", &StoredForm::server), field("device_id", &StoredForm::device_id),
        field("token", &StoredForm::token), field("name", &StoredForm::name),
        field("manifest_key", &StoredForm::manifest_key),
        field("token_kept", &StoredForm::token_kept),
        field("token_sealed", &StoredForm::token_sealed));
  }
};

// Reads the stored form; a wrong type for any known key counts as unreadable.
std::optional<Stored> parse_stored(const std::string& text) {
  const auto form = base::lenient::read_text<StoredForm>(text);
  if (!form) return std::nullopt;
  return Stored{{form->server, form->device_id, form->token, form->name, form->manifest_key},
                form->token_kept,
                form->token_sealed};
}

}  // namespace

base::Result<Identity> Load(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) return fail(text.error());
  auto stored = parse_stored(*text);
  if (!stored || stored->identity.DeviceID.empty() || stored->identity.Server.empty() ||
      (stored->identity.Token.empty() && stored->kept.empty())) {
    return fail(path + " does not hold an identity; enroll again");
  }
  if (stored->kept.empty()) return stored->identity;
  auto token = Sealer().unseal(stored->kept, stored->identity.DeviceID, stored->sealed);
  if (!token) return fail(Error::prefixed(path + ": ", token.error()));
  stored->identity.Token = *token;
  return stored->identity;
}

base::Status Remove(const std::string& path) {
  auto text = base::read_file(path);
  if (!text) {
    if (is(text.error(), base::ErrNotExist())) return {};
    return fail(text.error());
  }
  if (auto stored = parse_stored(*text); stored && !stored->kept.empty()) {
    (void)Sealer().forget(stored->kept, stored->identity.DeviceID);
  }
  return base::remove_file(path);
}

}  // namespace tarnwick::enroll
