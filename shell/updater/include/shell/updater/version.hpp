// The updater's versions are the product's one version type (shell/version.hpp): parsing,
// precedence and text form.
#pragma once

#include <shell/version.hpp>

namespace shell::updater {

using Version = shell::Version;

}  // namespace shell::updater
