// Test helper: URL texts written with placeholders for the build settings, so the tables hold
// for every build profile.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <vornix/build_settings.hpp>

namespace rules_test {

inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

inline std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// {HUB} hub host, {HUB_UPPER} the same in capitals, {DOMAIN} service domain, {OFFLINE} the
// offline page URL, {ASSET} the asset origin, {SCOPE} a valid activity scope.
inline std::string expand(std::string_view pattern) {
  std::string text(pattern);
  replace_all(text, "{HUB_UPPER}", upper(build::hub_host));
  replace_all(text, "{HUB}", build::hub_host);
  replace_all(text, "{DOMAIN}", build::service_domain);
  replace_all(text, "{OFFLINE}", build::offline_page_url);
  replace_all(text, "{ASSET}", build::asset_origin);
  replace_all(text, "{SCOPE}", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  return text;
}

template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
}

}  // namespace rules_test
