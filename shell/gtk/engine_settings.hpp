// How the web engine is set up for a desktop shell of one hosted application: what it turns off
// or down because that application does not need it, where it would cost memory. See
// docs/architecture.md ("Engine settings") for what each setting buys, as measured.
#pragma once

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Applies the engine settings to a new web view's settings and to the context it belongs to,
// before the view loads anything. Main thread.
void apply_engine_settings(WebKitWebContext* context, WebKitSettings* settings);

// Whether every OpenGL this machine offers is a software renderer: no GPU render node under
// /dev/dri, or Mesa told to render in software (LIBGL_ALWAYS_SOFTWARE). Any thread.
bool gl_is_software_only();

}  // namespace shell::gtk
