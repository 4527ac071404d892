// Owners for WebKit's reference-counted boxed types (shell::gtk only). Main thread.
#pragma once

#include <webkit2/webkit2.h>

#include "gobject.hpp"

namespace shell::gtk {

using UserScript = Owner<WebKitUserScript, &webkit_user_script_unref, &webkit_user_script_ref>;

}  // namespace shell::gtk
