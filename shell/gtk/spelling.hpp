// Spell checking in the pages' editable fields, in the languages of the user's locale for which
// the engine's spelling library (enchant, with the system's hunspell dictionaries) has a
// dictionary, else in American English. Misspelled words are marked and the context menu offers
// the engine's guesses.
#pragma once

#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace shell::gtk {

// Dictionary names to ask for, from the locale names GLib derives from LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG (g_get_language_names(), most wanted first): "de_DE.UTF-8@euro" asks for
// "de_DE" and then "de"; "C" and "POSIX" ask for nothing. Each name once, in order. Pure.
std::vector<std::string> spelling_candidates(const std::vector<std::string>& locale_names);

// Turns spell checking on for every page of `context`, with the candidates of the user's locale
// that have a dictionary, or "en_US" when none has. Main thread, before the first page loads.
void enable_spell_checking(WebKitWebContext* context);

}  // namespace shell::gtk
