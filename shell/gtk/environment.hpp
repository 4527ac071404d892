// Decisions the GTK backend takes from its environment, as pure functions (testable without a
// display). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::gtk {

using Getenv = std::function<const char*(const char*)>;

// BCP 47 tags for the web context from the user's locale: the first of LANGUAGE (a colon list),
// LC_ALL, LC_MESSAGES, LANG that names a real locale; "ko_KR.UTF-8" becomes "ko-KR". "C" and
// "POSIX" name none. Never empty: falls back to "en-US".
std::vector<std::string> preferred_languages(const Getenv& getenv);

// The custom scheme of an origin such as "app://localhost" ("app"); empty when malformed.
std::string scheme_of_origin(std::string_view origin);

// The hosts whose test certificate the web view may accept (test builds only): the program's
// candidates under the reserved ".test" domain, each once, in order.
std::vector<std::string> test_certificate_hosts(const std::vector<std::string>& candidates);

// Whether bubblewrap can start a sandbox here, asked of the very programs WebKit launches for
// it (absolute paths, never a search of PATH): `bwrap` must run a trial sandbox and
// `dbus_proxy` must be an executable file. The trial run takes a few milliseconds, so it is
// started early and asked late: construction starts it, can_run() waits for its answer (once;
// later calls repeat it), and destruction reaps a probe never asked.
class SandboxProbe {
public:
  SandboxProbe(const std::string& bwrap, const std::string& dbus_proxy);
  ~SandboxProbe();
  SandboxProbe(const SandboxProbe&) = delete;
  SandboxProbe& operator=(const SandboxProbe&) = delete;

  bool can_run();

private:
  int pid_ = -1;  // the running probe, or -1
  bool answer_ = false;
};

}  // namespace shell::gtk
