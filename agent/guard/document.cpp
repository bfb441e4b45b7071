#include "agent/guard/document.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/lenient.hpp"
#include "base/text.hpp"

namespace tarnwick::guard::document {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxDepth = 64;

// Parses the whole text, then refuses it when a key repeats within one
// object or the nesting runs deeper than any document has reason for.
std::optional<json> parse(std::string_view text) {
  if (!base::json_bytes(text)) return std::nullopt;
  std::vector<std::set<std::string>> open;  // the keys seen in each open container
  bool refused = false;
  const json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      open.emplace_back();
      if (open.size() > kMaxDepth) refused = true;
    } else if (event == E::object_end || event == E::array_end) {
      open.pop_back();
    } else if (event == E::key && !open.back().insert(parsed.get<std::string>()).second) {
      refused = true;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), note, false);
  if (doc.is_discarded() || refused) return std::nullopt;
  return doc;
}

}  // namespace

}  // namespace tarnwick::guard::document

namespace tarnwick::base::lenient {

using namespace tarnwick::guard;

template <>
struct Fields<Limits> {
  static constexpr auto get() {
    return table(field("max_seconds", &Limits::max_seconds), field("mem_mb", &Limits::mem_mb),
                 field("network", &Limits::network), field("cpu_cores", &Limits::cpu_cores),
                 field("disk_mb", &Limits::disk_mb));
  }
};

template <>
struct Fields<Image> {
  static constexpr auto get() {
    return table(field("reference", &Image::reference), field("digest", &Image::digest));
  }
};

template <>
struct Fields<Volume> {
  static constexpr auto get() {
    return table(field("id", &Volume::id), field("name", &Volume::name),
                 field("size_mb", &Volume::size_mb));
  }
};

template <>
struct Fields<File> {
  static constexpr auto get() {
    return table(field("name", &File::name), field("sha256", &File::sha256),
                 field("size", &File::size));
  }
};

template <>
struct Fields<DataFile> {
  static constexpr auto get() {
    return table(field("path", &DataFile::path), field("sha256", &DataFile::sha256),
                 field("size", &DataFile::size));
  }
};

template <>
struct Fields<Screening> {
  static constexpr auto get() {
    return table(field("verdict", &Screening::verdict),
                 field("rules_version", &Screening::rules_version),
                 field("model_version", &Screening::model_version));
  }
};

template <>
struct Fields<SSHAccess> {
  static constexpr auto get() { return table(field("public_key", &SSHAccess::public_key)); }
};

template <>
struct Fields<NotebookAccess> {
  static constexpr auto get() { return table(field("base_url", &NotebookAccess::base_url)); }
};

template <>
struct Fields<Envelope> {
  static constexpr auto get() {
    return table(field("payload", &Envelope::payload), field("sig", &Envelope::sig),
                 field("key_id", &Envelope::key_id));
  }
};

template <>
struct Fields<Manifest> {
  static constexpr auto get() {
    return table(field("v", &Manifest::v), field("job_id", &Manifest::job_id),
                 field("lease_id", &Manifest::lease_id), field("device_id", &Manifest::device_id),
                 field("issued_at", &Manifest::issued_at),
                 field("expires_at", &Manifest::expires_at), field("entry", &Manifest::entry),
                 field("files", &Manifest::files), field("data", &Manifest::data),
                 field("screening", &Manifest::screening), field("limits", &Manifest::limits),
                 field("isolation", &Manifest::isolation), field("image", &Manifest::image),
                 field("volumes", &Manifest::volumes));
  }
};

template <>
struct Fields<Order> {
  static constexpr auto get() {
    return table(field("v", &Order::v), field("order", &Order::order),
                 field("device_id", &Order::device_id), field("issued_at", &Order::issued_at),
                 field("expires_at", &Order::expires_at), field("volume_id", &Order::volume_id),
                 field("session_id", &Order::session_id), field("lease_id", &Order::lease_id),
                 field("kind", &Order::kind), field("isolation", &Order::isolation),
                 field("image", &Order::image), field("volumes", &Order::volumes),
                 field("limits", &Order::limits),
                 field("session_expires_at", &Order::session_expires_at), field("ssh", &Order::ssh),
                 field("notebook", &Order::notebook));
  }
};

}  // namespace tarnwick::base::lenient

namespace tarnwick::guard::document {

namespace {

// A top-level null reads as the zero record, as it does for the service.
template <class T>
bool read_document(std::string_view text, T& out) {
  const auto doc = parse(text);
  if (!doc) return false;
  out = T{};
  return base::lenient::read_into(*doc, out).has_value();
}

}  // namespace

bool Read(std::string_view json, Envelope& out) { return read_document(json, out); }
bool Read(std::string_view json, Manifest& out) { return read_document(json, out); }
bool Read(std::string_view json, Order& out) { return read_document(json, out); }

}  // namespace tarnwick::guard::document
