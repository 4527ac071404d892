/*
 * Works out facts about the user's system and configuration: language tags from locale variables,
 * the scheme of an origin, the test hosts in a list, and whether a bubblewrap sandbox can start.
 * The text functions keep no state. SandboxProbe starts a child when constructed and collects its
 * result later, so the caller can do other work while it runs.
 */
#include "environment.hpp"

#include <glib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "gobject.hpp"

namespace shell::gtk {
namespace {

std::string locale_to_tag(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  if (auto at = locale.find('@'); at != std::string_view::npos) locale = locale.substr(0, at);
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  // The cuts come before this check, so "C.UTF-8" yields nothing too, while "de_DE.UTF-8@euro"
  // goes on to yield "de-DE".
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string tag;
  for (char c : locale) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '_' || c == '-') {
      tag.push_back('-');
    } else if (ok) {
      tag.push_back(c);
    } else {
      return {};
    }
  }
  if (tag.front() == '-' || tag.back() == '-') return {};
  return tag;
}

}  // namespace

std::vector<std::string> preferred_languages(const Getenv& getenv) {
  std::vector<std::string> tags;
  auto add = [&](std::string_view locale) {
    std::string tag = locale_to_tag(locale);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) {
      tags.push_back(std::move(tag));
    }
  };
  // The first variable that yields a tag ends the search. LANGUAGE="de:en_GB:de" gives "de" and
  // "en-GB", and LANG is then not read.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string_view list(value);
    if (std::string_view(name) == "LANGUAGE") {
      while (!list.empty()) {
        const auto colon = list.find(':');
        add(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
      }
    } else {
      add(list);
    }
    if (!tags.empty()) break;
  }
  if (tags.empty()) tags.emplace_back("en-US");
  return tags;
}

std::string scheme_of_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme(origin.substr(0, sep));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                    c == '.';
    if (!ok) return {};
  }
  if (scheme.front() < 'a' || scheme.front() > 'z') return {};
  return scheme;
}

std::vector<std::string> test_certificate_hosts(const std::vector<std::string>& candidates) {
  std::vector<std::string> hosts;
  for (std::string_view host : candidates) {
    // More than five characters means something stands before ".test"; the bare suffix is left
    // out.
    if (host.size() > 5 && host.ends_with(".test") &&
        std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      hosts.emplace_back(host);
    }
  }
  return hosts;
}

SandboxProbe::SandboxProbe(const std::string& bwrap, const std::string& dbus_proxy) {
  const auto executable = [](const std::string& path) {
    return g_path_is_absolute(path.c_str()) &&
           g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE) &&
           !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
  };
  if (executable(bwrap) && executable(dbus_proxy)) {
    // Running /bin/true with the namespaces unshared tests whether a sandbox can really be set up
    // here, which the executable bit cannot show. The proxy is only checked for, not run.
    const gchar* argv[] = {
        bwrap.c_str(),   "--ro-bind",         "/",  "/",         "--dev", "/dev", "--proc", "/proc",
        "--unshare-all", "--die-with-parent", "--", "/bin/true", nullptr};
    GPid pid = -1;
    ErrorBox error;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for waitpid() in can_run(), which needs its exit
    // status.
    if (g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                  G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &pid, error.out())) {
      pid_ = pid;
    }
  }
}

// Collects the child if nobody asked for the answer, so that it does not stay a zombie; this may
// wait for it to end.
SandboxProbe::~SandboxProbe() { (void)can_run(); }

bool SandboxProbe::can_run() {
  if (pid_ < 0) return answer_;
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = waitpid(pid_, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  answer_ = reaped == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // The child can be waited for only once; from here on, calls return the stored answer.
  pid_ = -1;
  return answer_;
}

}  // namespace shell::gtk
