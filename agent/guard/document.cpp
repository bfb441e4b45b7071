#include "agent/guard/document.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// One reader per member type; a record reads its members by key.
bool read(const json& v, std::string& out);
bool read(const json& v, std::int64_t& out);
bool read(const json& v, bool& out);
bool read(const json& v, Limits& out);
bool read(const json& v, Image& out);
bool read(const json& v, Volume& out);
bool read(const json& v, File& out);
bool read(const json& v, DataFile& out);
bool read(const json& v, Screening& out);
bool read(const json& v, SSHAccess& out);
bool read(const json& v, NotebookAccess& out);
bool read(const json& v, Envelope& out);
bool read(const json& v, Manifest& out);
bool read(const json& v, Order& out);

template <class T>
bool read(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  out.reserve(v.size());
  for (const auto& element : v) {
    T& item = out.emplace_back();
    if (!element.is_null() && !read(element, item)) return false;
  }
  return true;
}

template <class T>
bool read(const json& v, std::optional<T>& out) {
  return read(v, out.emplace());
}

template <class T>
struct Member {
  const char* key;
  T& target;
};

template <class T>
bool member(const json& object, const Member<T>& m) {
  const auto it = object.find(m.key);
  return it == object.end() || it->is_null() || read(*it, m.target);
}

template <class... T>
bool record(const json& v, const Member<T>&... members) {
  return v.is_object() && (member(v, members) && ...);
}

bool read(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool read(const json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = static_cast<std::int64_t>(n);
  return true;
}

bool read(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read(const json& v, Limits& out) {
  return record(v, Member{"max_seconds", out.max_seconds}, Member{"mem_mb", out.mem_mb},
                Member{"network", out.network}, Member{"cpu_cores", out.cpu_cores},
                Member{"disk_mb", out.disk_mb});
}

bool read(const json& v, Image& out) {
  return record(v, Member{"reference", out.reference}, Member{"digest", out.digest});
}

bool read(const json& v, Volume& out) {
  return record(v, Member{"id", out.id}, Member{"name", out.name}, Member{"size_mb", out.size_mb});
}

bool read(const json& v, File& out) {
  return record(v, Member{"name", out.name}, Member{"sha256", out.sha256},
                Member{"size", out.size});
}

bool read(const json& v, DataFile& out) {
  return record(v, Member{"path", out.path}, Member{"sha256", out.sha256},
                Member{"size", out.size});
}

bool read(const json& v, Screening& out) {
  return record(v, Member{"verdict", out.verdict}, Member{"rules_version", out.rules_version},
                Member{"model_version", out.model_version});
}

bool read(const json& v, SSHAccess& out) { return record(v, Member{"public_key", out.public_key}); }

bool read(const json& v, NotebookAccess& out) {
  return record(v, Member{"base_url", out.base_url});
}

bool read(const json& v, Envelope& out) {
  return record(v, Member{"payload", out.payload}, Member{"sig", out.sig},
                Member{"key_id", out.key_id});
}

bool read(const json& v, Manifest& out) {
  return record(v, Member{"v", out.v}, Member{"job_id", out.job_id},
                Member{"lease_id", out.lease_id}, Member{"device_id", out.device_id},
                Member{"issued_at", out.issued_at}, Member{"expires_at", out.expires_at},
                Member{"entry", out.entry}, Member{"files", out.files}, Member{"data", out.data},
                Member{"screening", out.screening}, Member{"limits", out.limits},
                Member{"isolation", out.isolation}, Member{"image", out.image},
                Member{"volumes", out.volumes});
}

bool read(const json& v, Order& out) {
  return record(v, Member{"v", out.v}, Member{"order", out.order},
                Member{"device_id", out.device_id}, Member{"issued_at", out.issued_at},
                Member{"expires_at", out.expires_at}, Member{"volume_id", out.volume_id},
                Member{"session_id", out.session_id}, Member{"lease_id", out.lease_id},
                Member{"kind", out.kind}, Member{"isolation", out.isolation},
                Member{"image", out.image}, Member{"volumes", out.volumes},
                Member{"limits", out.limits}, Member{"session_expires_at", out.session_expires_at},
                Member{"ssh", out.ssh}, Member{"notebook", out.notebook});
}

// A top-level null reads as the zero record, as it does for the service.
template <class T>
bool read_document(std::string_view text, T& out) {
  const auto doc = parse(text);
  if (!doc) return false;
  out = T{};
  return doc->is_null() || read(*doc, out);
}

}  // namespace

bool Read(std::string_view json, Envelope& out) { return read_document(json, out); }
bool Read(std::string_view json, Manifest& out) { return read_document(json, out); }
bool Read(std::string_view json, Order& out) { return read_document(json, out); }

}  // namespace tarnwick::guard::document
