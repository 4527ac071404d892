// A context with one 800x600 window "main" that opens /index.html from the given embedded pages,
// for tests and benchmarks that run a real backend on pages of their own.
#pragma once

#include <shell/shell.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "brotli_text.hpp"

namespace test_support {

inline shell::Context page_context(std::string identifier,
                                   const std::map<std::string, std::string_view>& pages) {
  shell::Context ctx;
  ctx.identifier = std::move(identifier);
  ctx.package.name = "Larkmoor Hub";
  shell::WindowConfig w;
  w.label = "main";
  w.url = "/index.html";
  w.width = 800;
  w.height = 600;
  ctx.windows.push_back(w);
  for (const auto& [path, text] : pages) ctx.assets.files[path] = compress(text);
  return ctx;
}

}  // namespace test_support
