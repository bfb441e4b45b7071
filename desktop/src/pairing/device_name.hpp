// The device-name rule: this computer's name as the service and the page show it.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::desktop::pairing {

// Trimmed, cut at the first ".", every character but ASCII letters, digits and
// "_" turned into "-", leading "-" and "_" dropped, at most 40 bytes, and
// "my-computer" when nothing is left.
std::string device_name_from_host(std::string_view host);

}  // namespace tarnwick::desktop::pairing
