// Everything the program needs from the shell runtime, in one include.
#pragma once

#include <shell/assets.hpp>
#include <shell/builder.hpp>
#include <shell/context.hpp>
#include <shell/error.hpp>
#include <shell/events.hpp>
#include <shell/handles.hpp>
#include <shell/invoke.hpp>
#include <shell/log.hpp>
#include <shell/notifications.hpp>
#include <shell/opener.hpp>
#include <shell/runtime.hpp>
#include <shell/services.hpp>
