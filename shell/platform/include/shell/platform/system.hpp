// The operating system this program was built for.
#pragma once

#include <string_view>

namespace shell::platform {

// Its name as release manifests' target keys spell it: "linux" here, "darwin" on macOS.
std::string_view current_os() noexcept;

}  // namespace shell::platform
