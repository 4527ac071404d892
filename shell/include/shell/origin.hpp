// A page's origin as the shell compares it: "<scheme>://<host>[:<port>]", the port only when it
// is not the scheme's default (the URL parser drops a default port). Unlike the web's origin it
// is the same for every scheme, the asset origin's custom scheme included ("app://localhost"),
// where the web would call the origin opaque. The text is computed once where a page enters
// (the IPC door, a grant entry, the asset origin) and then compared as text.
//
// Pure functions: any thread.
#pragma once

#include <string>

#include <url/url.hpp>

namespace shell {

// The page's origin. A URL without a host gives "<scheme>://", which is never the origin of a
// page with one; comparisons that need a host check has_host() themselves.
inline std::string origin_of(const url::Url& page) {
  std::string origin = page.scheme();
  origin += "://";
  origin += page.host_string();
  if (const auto port = page.port()) {
    origin += ':';
    origin += std::to_string(*port);
  }
  return origin;
}

}  // namespace shell
