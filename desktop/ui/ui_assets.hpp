// The page's files embedded in the program, brotli-compressed.
#pragma once

#include "desktop/config/app_context.hpp"

namespace tarnwick::desktop::ui {

const config::AssetTable& ui_assets();

}  // namespace tarnwick::desktop::ui
