#include "agent/inspect/inspect.hpp"

#include <dirent.h>
#include <sched.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/quiet/quiet.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::inspect {

namespace {

constexpr std::size_t kMaxText = 120;
constexpr std::int64_t kMiB = 1048576;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A decimal integer as Go's strconv.ParseInt reads it (an optional sign).
std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read(const std::string& root, std::string_view rel) {
  auto text = base::read_file(base::join_path(root, rel));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "key: value" lines (cpuinfo, meminfo): the first value of `key`.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  for (auto line : split(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::trim_space(line.substr(0, colon)) == key) return line.substr(colon + 1);
  }
  return std::nullopt;
}

// One value of an os-release file, unquoted.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (auto line : split(text, '\n')) {
    line = base::trim_space(line);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    std::string_view v = line.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

int available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

base::Result<std::string> run_hidden(const base::Context& ctx, const Sources& sources,
                                     const std::vector<std::string>& argv) {
  if (sources.run) return sources.run(ctx, argv);
  return quiet::Output(ctx.with_timeout(sources.limit), argv);
}

const std::vector<std::string> kFullQuery = {
    "--query-gpu=name,memory.total,driver_version,uuid,serial,temperature.gpu,power.draw,"
    "power.limit",
    "--format=csv,noheader,nounits"};
const std::vector<std::string> kShortQuery = {"--query-gpu=name,memory.total,driver_version,uuid",
                                              "--format=csv,noheader,nounits"};

std::vector<GPU> nvidia_list(const base::Context& ctx, const Sources& sources) {
  for (const auto* query : {&kFullQuery, &kShortQuery}) {
    std::vector<std::string> argv{sources.nvidia_smi};
    argv.insert(argv.end(), query->begin(), query->end());
    if (auto out = run_hidden(ctx, sources, argv)) return ParseNvidia(*out);
  }
  return {};
}

using Json = nlohmann::ordered_json;

template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The adapter's description: vendor and device names from a pci.ids file
// when there is one, else the PCI ids.
std::string pci_name(const std::string& root, const std::string& vendor,
                     const std::string& device) {
  std::optional<std::string> ids = read(root, "usr/share/misc/pci.ids");
  if (!ids) ids = read(root, "usr/share/hwdata/pci.ids");
  const std::string table = ids.value_or("");
  std::optional<std::string> vendor_name;
  for (auto line : split(table, '\n')) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      if (vendor_name) break;  // past the vendor's devices
      if (line.size() > 6 && lower(line.substr(0, 4)) == vendor) {
        vendor_name = std::string(base::trim_space(line.substr(4)));
      }
    } else if (vendor_name && line.size() > 6 && line[1] != '\t' &&
               lower(line.substr(1, 4)) == device) {
      return *vendor_name + " " + std::string(base::trim_space(line.substr(5)));
    }
  }
  if (vendor_name) return *vendor_name + " device " + device;
  return "PCI device " + vendor + ":" + device;
}

std::string hex_id(std::optional<std::string> text) {
  std::string id = lower(base::trim_space(text.value_or("")));
  if (id.starts_with("0x")) id.erase(0, 2);
  return id;
}

}  // namespace

namespace rules {

std::optional<std::string> Text(std::string_view s) {
  std::string clean = base::decode_lossy(s);
  std::string_view t = base::trim_space(clean);
  if (t.empty()) return std::nullopt;
  if (t.size() <= kMaxText) return std::string(t);
  std::size_t cut = 0;
  while (cut < t.size()) {
    auto next = cut + base::decode_rune(t, cut).size;
    if (next > kMaxText) break;
    cut = next;
  }
  return std::string(t.substr(0, cut));
}

std::optional<std::string> Known(std::string_view s) {
  auto t = base::trim_space(s);
  if (t.empty() || t.front() == '[' || lower(t) == "n/a") return std::nullopt;
  return Text(t);
}

std::optional<double> Number(std::string_view s) {
  auto t = base::trim_space(s);
  if (t.starts_with('+')) t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v + 0.0;  // no negative zero
}

std::optional<double> Total(const std::vector<std::optional<double>>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& v : values) {
    if (!v) return std::nullopt;
    sum += *v;
  }
  return std::round(sum * 10) / 10;
}

}  // namespace rules

std::vector<std::vector<std::string>> ParseCSV(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto at_line_end = [&](std::size_t p) {
    return p >= n || text[p] == '\n' || (text[p] == '\r' && p + 1 < n && text[p + 1] == '\n');
  };
  auto skip_line_end = [&](std::size_t p) {
    if (p < n && text[p] == '\r') ++p;
    if (p < n && text[p] == '\n') ++p;
    return p;
  };
  while (i < n) {
    if (at_line_end(i)) {  // empty lines are skipped
      i = skip_line_end(i);
      continue;
    }
    std::vector<std::string> row;
    for (;;) {
      while (i < n && !at_line_end(i)) {
        auto r = base::decode_rune(text, i);
        if (!r.valid || !base::is_white_space(r.rune)) break;
        i += r.size;
      }
      std::string value;
      if (i < n && text[i] == '"') {
        ++i;
        for (;;) {
          if (i >= n) return {};  // an open quote
          if (text[i] == '"') {
            if (i + 1 < n && text[i + 1] == '"') {
              value += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            ++i;
            continue;
          }
          value += text[i++];
        }
        if (!(i >= n || text[i] == ',' || at_line_end(i))) return {};  // text after the quote
      } else {
        while (i < n && text[i] != ',' && !at_line_end(i)) {
          if (text[i] == '"') return {};  // a bare quote
          value += text[i++];
        }
      }
      row.push_back(std::move(value));
      if (i < n && text[i] == ',') {
        ++i;
        continue;
      }
      i = skip_line_end(i);
      break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> HashMachineID(std::string_view raw) {
  const auto id = base::trim_space(raw);
  if (id.empty()) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(id.data()), id.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

std::optional<std::string> MachineID(const base::Context& ctx, const std::string& root) {
  if (ctx.done()) return std::nullopt;
  for (const char* rel : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto text = base::read_file(base::join_path(root, rel));
    if (!text) continue;
    if (auto hashed = HashMachineID(*text)) return hashed;
  }
  return std::nullopt;
}

std::optional<std::string> CleanSerial(std::string_view serial) {
  auto trimmed = base::trim_space(serial);
  const std::string low = lower(trimmed);
  if (low.empty()) return std::nullopt;
  if (low.find_first_not_of("0-. ") == std::string::npos) return std::nullopt;
  if (low == "n/a" || low == "oem" || low == "none" || low == "unknown") return std::nullopt;
  if (contains_any(low, {"to be filled", "default string", "system serial number", "not specified",
                         "not applicable", "o.e.m."})) {
    return std::nullopt;
  }
  return rules::Text(trimmed);
}

std::vector<GPU> ParseNvidia(std::string_view csv) {
  std::vector<GPU> gpus;
  for (const auto& row : ParseCSV(csv)) {
    if (row.size() < 4 || base::trim_space(row[0]).empty()) continue;
    GPU gpu;
    gpu.name = rules::Text(row[0]);
    if (auto mb = rules::Number(row[1]); mb && *mb < 9e18) {
      gpu.memory_mb = static_cast<std::int64_t>(*mb);
    }
    gpu.driver = rules::Known(row[2]);
    gpu.uuid = rules::Known(row[3]);
    if (row.size() >= 8) {
      gpu.serial = rules::Known(row[4]);
      gpu.temperature_c = rules::Number(row[5]);
      gpu.power_w = rules::Number(row[6]);
      gpu.power_limit_w = rules::Number(row[7]);
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

std::vector<GPU> PickDisplays(const std::vector<DisplayAdapter>& listed) {
  std::vector<GPU> adapters;
  std::vector<std::string> seen;
  for (const auto& listing : listed) {
    const std::string name(base::trim_space(listing.name));
    if (name.empty() || std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    if (contains_any(lower(name),
                     {"basic display", "basic render", "remote", "virtual", "mirror"})) {
      continue;
    }
    seen.push_back(name);
    GPU gpu;
    gpu.name = rules::Text(name);
    gpu.driver = rules::Known(listing.driver);
    if (auto bytes = parse_int(base::trim_space(listing.memory_bytes)); bytes && *bytes >= kMiB) {
      gpu.memory_mb = *bytes / kMiB;
    }
    adapters.push_back(std::move(gpu));
  }
  const bool any_large = std::any_of(adapters.begin(), adapters.end(), [](const GPU& g) {
    return g.memory_mb && *g.memory_mb >= 2048;
  });
  if (any_large) {
    std::erase_if(adapters, [](const GPU& g) { return !g.memory_mb || *g.memory_mb < 2048; });
  }
  return adapters;
}

std::vector<DisplayAdapter> DisplayAdapters(const std::string& root) {
  const std::string drm = base::join_path(root, "sys/class/drm");
  std::map<int, std::string> cards;
  if (DIR* dir = ::opendir(drm.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with("card")) continue;
      auto number = name.substr(4);
      if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;  // connectors such as card0-HDMI-A-1
      }
      if (auto n = parse_int(number)) cards[static_cast<int>(*n)] = std::string(name);
    }
    ::closedir(dir);
  }
  std::vector<DisplayAdapter> adapters;
  for (const auto& [n, card] : cards) {
    const std::string dev = "sys/class/drm/" + card + "/device/";
    // Firmware frame buffers have no PCI ids: the basic display of this platform.
    const std::string vendor = hex_id(read(root, dev + "vendor"));
    const std::string device = hex_id(read(root, dev + "device"));
    if (vendor.empty()) continue;
    std::string name = pci_name(root, vendor, device);
    std::string vram(base::trim_space(read(root, dev + "mem_info_vram_total").value_or("")));
    std::string version;
    if (auto uevent = read(root, dev + "uevent")) {
      for (auto line : split(*uevent, '\n')) {
        if (!line.starts_with("DRIVER=")) continue;
        auto driver = base::trim_space(line.substr(7));
        if (!driver.empty() && driver.find('/') == std::string_view::npos) {
          version = base::trim_space(
              read(root, "sys/module/" + std::string(driver) + "/version").value_or(""));
        }
      }
    }
    adapters.push_back({std::move(name), std::move(vram), std::move(version)});
  }
  return adapters;
}

std::string ToJSON(const Report& r) {
  Json gpus = Json::array();
  for (const auto& g : r.gpus) {
    gpus.push_back(Json{{"name", nullable(g.name)},
                        {"memory_mb", nullable(g.memory_mb)},
                        {"driver", nullable(g.driver)},
                        {"uuid", nullable(g.uuid)},
                        {"serial", nullable(g.serial)},
                        {"temperature_c", nullable(g.temperature_c)},
                        {"power_w", nullable(g.power_w)},
                        {"power_limit_w", nullable(g.power_limit_w)}});
  }
  Json out{{"os", r.os},
           {"arch", r.arch},
           {"os_version", nullable(r.os_version)},
           {"hostname", nullable(r.hostname)},
           {"machine_id", nullable(r.machine_id)},
           {"system_serial", nullable(r.system_serial)},
           {"cpu", Json{{"model", nullable(r.cpu.model)}, {"cores", r.cpu.cores}}},
           {"memory_mb", nullable(r.memory_mb)},
           {"disk_free_mb", nullable(r.disk_free_mb)},
           {"disk_total_mb", nullable(r.disk_total_mb)},
           {"network_mbps", nullable(r.network_mbps)},
           {"power_w", nullable(r.power_w)},
           {"gpus", std::move(gpus)},
           {"agent_version", r.agent_version},
           {"isolation", r.isolation},
           {"container_runtime", nullable(r.container_runtime)},
           {"kvm", r.kvm},
           {"access", r.access}};
  std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (r.models) {
    // Spliced in as given, so the models' own JSON passes through unchanged.
    text.pop_back();
    text += ",\"models\":";
    text += Json::accept(*r.models) ? *r.models : "null";
    text += '}';
  }
  return text;
}

Report Collect(const base::Context& ctx, const Sources& sources) {
  Report report;
  const std::string& root = sources.root;
  if (sources.isolation) {
    Isolation iso = sources.isolation(ctx);
    report.isolation = std::move(iso.tiers);
    if (iso.container_runtime) report.container_runtime = rules::Text(*iso.container_runtime);
    report.kvm = iso.kvm;
  }
  report.cpu.cores = available_cores();
  if (auto host = read(root, "proc/sys/kernel/hostname")) report.hostname = rules::Text(*host);

  if (auto cpuinfo = read(root, "proc/cpuinfo")) {
    if (auto model = field(*cpuinfo, "model name")) report.cpu.model = rules::Text(*model);
  }
  if (auto meminfo = read(root, "proc/meminfo")) {
    if (auto total = field(*meminfo, "MemTotal")) {
      auto digits = base::trim_space(*total);
      if (digits.ends_with("kB")) digits = base::trim_space(digits.substr(0, digits.size() - 2));
      if (auto kb = parse_int(digits); kb && *kb >= 0) report.memory_mb = *kb / 1024;
    }
  }
  if (auto os = read(root, "etc/os-release")) {
    auto pretty = os_release_value(*os, "PRETTY_NAME");
    if (!pretty) pretty = os_release_value(*os, "NAME");
    if (pretty) report.os_version = rules::Text(*pretty);
  }

  report.machine_id = MachineID(ctx, root);
  if (auto serial = read(root, "sys/class/dmi/id/product_serial")) {
    report.system_serial = CleanSerial(*serial);
  }

  report.gpus = nvidia_list(ctx, sources);
  if (report.gpus.empty()) report.gpus = PickDisplays(DisplayAdapters(root));
  std::vector<std::optional<double>> power;
  for (const auto& g : report.gpus) power.push_back(g.power_w);
  report.power_w = rules::Total(power);
  return report;
}

}  // namespace tarnwick::inspect
