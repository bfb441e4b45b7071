// The rules a verified document must keep: the manifest's files and limits,
// the order's subject, and the bounds both share.
#include <chrono>
#include <limits>
#include <set>
#include <string>

#include "agent/guard/detail/documents.hpp"
#include "agent/guard/guard.hpp"
#include "agent/guard/patterns.hpp"

namespace tarnwick::guard {

namespace {

constexpr std::int64_t kMaxCores = 4096;
constexpr std::size_t kMaxVolumes = 4;
// The largest sizes and times the agent's arithmetic carries: a disk in bytes
// within a signed 64-bit count, a time limit the clocks hold when added to now.
constexpr std::int64_t kMaxDiskMB = std::numeric_limits<std::int64_t>::max() / (1 << 20);
constexpr std::int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max() / 4).count();

std::string tier_of(const std::string& isolation) {
  return isolation.empty() ? "sandbox" : isolation;
}

// Whether every item keeps its own rule and no two share `key`.
template <class T, class Rule>
bool each_unique(const std::vector<T>& items, std::string T::*key, Rule rule) {
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    if (!rule(item) || !seen.insert(item.*key).second) return false;
  }
  return true;
}

bool files_allowed(const std::vector<File>& files) {
  return each_unique(files, &File::name, [](const File& f) {
    return pattern::FileName(f.name) && pattern::HexDigest(f.sha256) && f.size >= 0;
  });
}

bool data_allowed(const std::vector<DataFile>& data) {
  return each_unique(data, &DataFile::path, [](const DataFile& d) {
    return pattern::DataPath(d.path) && pattern::HexDigest(d.sha256) && d.size >= 1;
  });
}

bool listed(const std::vector<File>& files, const std::string& name) {
  for (const auto& f : files) {
    if (f.name == name) return true;
  }
  return false;
}

}  // namespace

std::string Image::Pinned() const { return reference + "@" + digest; }

std::string Manifest::Tier() const { return tier_of(isolation); }

std::string Order::Tier() const { return tier_of(isolation); }

base::Status Manifest::check() const {
  const bool ok = !files.empty() && limits.max_seconds > 0 && limits.mem_mb > 0 &&
                  files_allowed(files) && listed(files, entry) && data_allowed(data) &&
                  (v != 1 || (limits.cpu_cores == 0 && limits.disk_mb == 0 && isolation.empty() &&
                              !image && volumes.empty())) &&
                  terms(limits, isolation, image, volumes);
  if (!ok) return base::fail(ErrNotAllowed());
  return {};
}

bool terms(const Limits& limits, std::string_view isolation, const std::optional<Image>& image,
           const std::vector<Volume>& volumes) {
  if (limits.cpu_cores < 0 || limits.cpu_cores > kMaxCores || limits.disk_mb < 0 ||
      limits.disk_mb > kMaxDiskMB || limits.mem_mb < 0 || limits.max_seconds > kMaxSeconds) {
    return false;
  }
  if (isolation.empty() || isolation == "sandbox") {
    if (image) return false;
  } else if (isolation == "container") {
    if (!image) return false;
  } else if (isolation != "vm") {
    return false;
  }
  if (image &&
      (!pattern::ImageReference(image->reference) || !pattern::ImageDigest(image->digest))) {
    return false;
  }
  if (volumes.size() > kMaxVolumes) return false;
  return each_unique(volumes, &Volume::name, [](const Volume& vol) {
    return pattern::Identifier(vol.id) && pattern::VolumeName(vol.name) && vol.size_mb >= 1 &&
           vol.size_mb <= kMaxDiskMB;
  });
}

bool Order::allowed(Clock::time_point now) const {
  if (order == "volume_delete") return pattern::Identifier(volume_id);
  if (order != "access") return false;
  if (!pattern::Identifier(session_id) || !pattern::Identifier(lease_id) ||
      detail::UnixSeconds(now) >= session_expires_at || !terms(limits, isolation, image, volumes)) {
    return false;
  }
  if (kind == "ssh") return ssh && ValidPublicKey(ssh->public_key).has_value();
  if (kind == "notebook") {
    return limits.mem_mb > 0 && notebook && pattern::NotebookBase(notebook->base_url) &&
           notebook->base_url.find(session_id) != std::string::npos;
  }
  if (kind == "terminal") return limits.mem_mb > 0;
  return false;
}

}  // namespace tarnwick::guard
