// Hands a link to the user's default handler; owned by shell core's opener module
// (shell/core/opener.cpp, which decides which links may go out). Any thread.
#pragma once

#include <string_view>

#include <shell/handles.hpp>

namespace shell {

class UrlOpener {
public:
  virtual ~UrlOpener() = default;

  virtual Result open_url(std::string_view target) = 0;
};

}  // namespace shell
