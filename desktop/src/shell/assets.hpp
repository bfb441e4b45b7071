// Serving the embedded page: files only from the asset table, decompressed,
// with the security policy; never a path of the file system.
#pragma once

#include <string>
#include <string_view>

#include "desktop/config/app_context.hpp"

namespace tarnwick::desktop::shell {

// The application's origin and the scheme it is served on.
inline constexpr std::string_view kAppScheme = "tarnwick";
inline constexpr std::string_view kAppOrigin = "tarnwick://localhost";

struct Served {
  int status = 404;
  std::string mime = "text/plain";
  std::string body;
};

// The file at `path` ("/" means "/index.html"); 404 for anything not in the
// table, 500 should a stored file not decompress to its recorded size.
Served serve_asset(const config::AssetTable& table, std::string_view path);

// The policy the pages are served with: the configuration's policy with the
// table's global hash added to its default-src directive.
std::string page_policy(std::string_view csp, std::string_view hash);

// Whether `uri` lies in the application's origin.
bool is_app_uri(std::string_view uri);

}  // namespace tarnwick::desktop::shell
