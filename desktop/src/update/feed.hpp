// The release feed: which release it offers for this platform, and whether
// that release is newer than the running one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick::desktop::update {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// One release that the feed offers for this platform.
struct Release {
  std::string version{};
  std::optional<std::string> notes{};  // as the feed gives them
  std::string url{};
  std::string signature{};  // base64 of a minisign signature file
};

// A failure code of the update check ("update_list", ...).
struct Refusal {
  std::string code{};
};

// A release newer than `running`, none, or a refusal.
using FeedOutcome = std::variant<std::monostate, Release, Refusal>;

// Reads the feed's JSON body. "update_list" when it is not a release list,
// a version is not a dotted number, or there is no entry for `platform`.
FeedOutcome read_feed(std::string_view body, std::string_view running,
                      std::string_view platform = kPlatform);

// Compares dotted versions ("1.2.3"); none when either is not one.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tarnwick::desktop::update
