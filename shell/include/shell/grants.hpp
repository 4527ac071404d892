// The grant table: which pages, in which windows, may call which command. Built once from the
// resolved capabilities (the program's generated configuration) and read on every call by the
// permission gate (shell/acl.hpp).
//
// A value type: copy it freely; nothing here is tied to a thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <url/url.hpp>

#include <shell/origin.hpp>

namespace shell {

// One allow or deny entry.
struct GrantEntry {
  std::string capability;  // the capability this entry came from
  // Local: a page served from the asset origin. Remote: a page with the pattern's scheme, host
  // and port ("https://host[:port]").
  bool local = false;
  std::string remote_pattern;  // as written; empty for local entries
  // The pattern's origin (shell/origin.hpp), computed once; empty when the pattern does not
  // parse or names no host (such an entry matches no page).
  std::string remote_origin;
  std::vector<std::string> windows;   // window label patterns ('*' any run of characters)
  std::vector<std::string> webviews;  // web-view label patterns

  static GrantEntry local_pages(std::string capability, std::vector<std::string> windows,
                                std::vector<std::string> webviews = {}) {
    return GrantEntry{std::move(capability), true, {}, {}, std::move(windows),
                      std::move(webviews)};
  }
  static GrantEntry remote_pages(std::string capability, std::string pattern,
                                 std::vector<std::string> windows,
                                 std::vector<std::string> webviews = {}) {
    const auto parsed = url::Url::parse(pattern);
    std::string origin = parsed && parsed->has_host() ? origin_of(*parsed) : std::string();
    return GrantEntry{std::move(capability), false,
                      std::move(pattern),    std::move(origin),
                      std::move(windows),    std::move(webviews)};
  }
};

// The resolved entries of one command key.
struct CommandGrant {
  std::vector<GrantEntry> allow;
  std::vector<GrantEntry> deny;
};

// Command key ("desktop_retry", "plugin:updater|check") to its grant.
struct GrantTable {
  std::map<std::string, CommandGrant, std::less<>> commands;
};

}  // namespace shell
