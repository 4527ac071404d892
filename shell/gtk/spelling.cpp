/*
 * Reduces the locale's names to dictionary names, hands them to the web context and reads back
 * which ones it kept, since that alone tells whether the fallback is needed.
 */
#include "spelling.hpp"

#include <algorithm>
#include <string_view>

namespace shell::gtk {
namespace {

void set_languages(WebKitWebContext* context, const std::vector<std::string>& languages) {
  std::vector<const gchar*> names;
  for (const auto& language : languages) names.push_back(language.c_str());
  // The engine reads up to this null. The pointers before it borrow from `languages`, which
  // outlives the call.
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(context, names.data());
}

// The languages the engine found a dictionary for, of those it was last given.
bool any_loaded(WebKitWebContext* context) {
  const gchar* const* loaded = webkit_web_context_get_spell_checking_languages(context);
  return loaded != nullptr && loaded[0] != nullptr;
}

}  // namespace

std::vector<std::string> spelling_candidates(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  const auto add = [&](std::string name) {
    if (!name.empty() && std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
  };
  for (std::string_view name : locale_names) {
    // "sr_RS@latin" becomes "sr_RS"; a name with neither mark stays whole.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    add(std::string(name));
    // Without a "_" this is the same name again, which add() drops: "pt_BR.UTF-8", "pt_BR", "pt"
    // give "pt_BR", "pt".
    add(std::string(name.substr(0, name.find('_'))));
  }
  return out;
}

void enable_spell_checking(WebKitWebContext* context) {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    names.emplace_back(*name);
  }
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  // The engine keeps only the languages it has a dictionary for.
  set_languages(context, spelling_candidates(names));
  if (!any_loaded(context)) set_languages(context, {"en_US"});
}

}  // namespace shell::gtk
