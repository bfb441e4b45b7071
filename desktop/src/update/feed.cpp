#include "desktop/src/update/feed.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace tarnwick::desktop::update {

namespace {

std::optional<std::vector<unsigned long>> parts_of(std::string_view v) {
  std::vector<unsigned long> parts;
  if (v.empty()) return std::nullopt;
  while (true) {
    const auto dot = v.find('.');
    const auto part = v.substr(0, dot);
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  parts.resize(4, 0);
  return parts;
}

const nlohmann::json* text_at(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parts_of(a), pb = parts_of(b);
  if (!pa || !pb) return std::nullopt;
  if (*pa == *pb) return 0;
  return *pa < *pb ? -1 : 1;
}

FeedOutcome read_feed(std::string_view body, std::string_view running, std::string_view platform) {
  const Refusal bad{"update_list"};
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad;
  const auto* version = text_at(doc, "version");
  if (!version) return bad;
  const auto order = compare_versions(version->get<std::string>(), running);
  if (!order) return bad;
  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return bad;
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) return bad;
  const auto* url = text_at(*entry, "url");
  const auto* signature = text_at(*entry, "signature");
  if (!url || !signature) return bad;
  const auto notes = doc.find("notes");
  if (notes != doc.end() && !notes->is_null() && !notes->is_string()) return bad;
  if (*order <= 0) return std::monostate{};
  Release r{version->get<std::string>(), std::nullopt, url->get<std::string>(),
            signature->get<std::string>()};
  if (notes != doc.end() && notes->is_string()) r.notes = notes->get<std::string>();
  return r;
}

}  // namespace tarnwick::desktop::update
