// Signs of life from a web view's web content, for shell core's probes of pages that hang (see
// WindowService::webview_probe). A probe is a trivial script the engine runs in the page's top
// frame: the reply comes once the web process is free to run it. A process in an endless loop
// never replies.
//
// A page that waits on a person is not hung, though it runs nothing meanwhile: alert(), confirm(),
// prompt() and a leave-page question hold the web process until they are answered, as does
// window.print() while its dialog is open. Probes are answered at once then (the ones out
// included), so a dialog left open over lunch never gets its page ended. The print dialog is
// bracketed exactly (PersonWaits); a script dialog's end is not reported by the engine, so after
// one the page counts as waiting on a person until its web process replies to a probe again.
//
// Threads: main thread. One per web view; a reply that comes after it is gone does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <webkit2/webkit2.h>

#include "gobject.hpp"

namespace shell::gtk {

class LifeSigns {
public:
  explicit LifeSigns(WebKitWebView* view);
  ~LifeSigns();
  LifeSigns(const LifeSigns&) = delete;
  LifeSigns& operator=(const LifeSigns&) = delete;

  // Asks the web content for a sign of life; `answered` runs once, on the main thread, when it
  // comes (or at once while the page waits on a person). It never runs after this is destroyed.
  void probe(std::function<void()> answered);

  // While one lives, the page waits on a person (a dialog the shell runs for it).
  class PersonWaits {
  public:
    explicit PersonWaits(LifeSigns& signs);
    ~PersonWaits();
    PersonWaits(const PersonWaits&) = delete;
    PersonWaits& operator=(const PersonWaits&) = delete;

  private:
    std::weak_ptr<struct LifeSignsState> state_;
  };

private:
  std::shared_ptr<struct LifeSignsState> state_;
  std::vector<Connection> connections_;
};

}  // namespace shell::gtk
