// The grant-table check against the table generated from configuration/: which page, in which
// window, may call which command.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shell/acl.hpp>
#include <vornix/build_settings.hpp>

#include "program/context.hpp"

namespace {

using namespace std::string_literals;

// The context is built once, on the first call, and later calls return the same object, so the
// tests below share one table. If the build fails, the expectation is recorded against the test
// that called first, and the rest run on an empty table.
const shell::GrantTable& grant_table() {
  static const shell::GrantTable table = [] {
    auto context = program::build_context();
    EXPECT_TRUE(context.has_value());
    // EXPECT_TRUE does not stop the function, so a failed build still needs a value to return
    // here; an empty table refuses calls, as the last part of
    // MatchesWebViewPatternsAndDenyEntriesWin shows.
    return context ? context->security.grant_table : shell::GrantTable();
  }();
  return table;
}

// Bare names: both_origin_commands() puts the plug-in prefix in front, giving keys such as
// `plugin:notification|show`.
const std::vector<std::string> notification_commands = {"batch",
                                                        "cancel",
                                                        "check_permissions",
                                                        "create_channel",
                                                        "delete_channel",
                                                        "get_active",
                                                        "get_pending",
                                                        "is_permission_granted",
                                                        "list_channels",
                                                        "notify",
                                                        "permission_state",
                                                        "register_action_types",
                                                        "register_listener",
                                                        "remove_active",
                                                        "request_permission",
                                                        "show"};
const std::vector<std::string> updater_commands = {"check", "download", "download_and_install",
                                                   "install"};
// These are already whole keys and take no prefix. desktop_retry is left out on purpose: it
// belongs to the offline page, and listing it here would make entitled() expect it on the hub.
const std::vector<std::string> app_state_commands = {"desktop_channel",
                                                     "desktop_unread",
                                                     "desktop_ready",
                                                     "desktop_notification_permission",
                                                     "desktop_notification_send",
                                                     "desktop_notification_clear"};

// Granted on the hub host and on the service domain (two entries each, hub host first).
std::set<std::string> both_origin_commands() {
  std::set<std::string> keys = {"plugin:process|restart"};
  for (const auto& c : notification_commands) keys.insert("plugin:notification|" + c);
  for (const auto& c : updater_commands) keys.insert("plugin:updater|" + c);
  return keys;
}

// Granted on the hub host only.
std::set<std::string> hub_only_commands() {
  std::set<std::string> keys(app_state_commands.begin(), app_state_commands.end());
  keys.insert("plugin:app|version");
  keys.insert("plugin:resources|close");
  return keys;
}

// Compares the table with the lists above in both directions: a missing key and an extra one both
// break the set equality. The loop then checks the shape of each grant.
TEST(GrantTable, HoldsTheThirtyCommandKeysWithOneEntryPerPattern) {
  const auto& commands = grant_table().commands;
  std::set<std::string> keys;
  for (const auto& [key, grant] : commands) keys.insert(key);

  std::set<std::string> expected = both_origin_commands();
  for (const auto& key : hub_only_commands()) expected.insert(key);
  expected.insert("desktop_retry");
  EXPECT_EQ(keys, expected);
  // 21 keys for both origins, 8 for the hub only, and desktop_retry make 30. The fixed number
  // still fails when a list above and the configuration gain the same command together, so a new
  // grant has to be acknowledged here too.
  EXPECT_EQ(keys.size(), 30u);

  const std::string hub = "https://"s + std::string(build::hub_host);
  const std::string service = "https://"s + std::string(build::service_domain);
  for (const auto& [key, grant] : commands) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(grant.deny.empty());
    std::vector<std::string> contexts;
    for (const auto& entry : grant.allow) {
      EXPECT_EQ(entry.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(entry.webviews.empty());
      // Contexts are collected in table order, so the comparisons below check the order of the
      // entries as well as their number.
      contexts.push_back(entry.local ? "local"s : entry.remote_pattern);
    }
    if (key == "desktop_retry") {
      EXPECT_EQ(contexts, std::vector<std::string>{"local"});
    } else if (hub_only_commands().contains(key)) {
      EXPECT_EQ(contexts, std::vector<std::string>{hub});
    } else {
      // The extra parentheses keep the preprocessor from splitting the braced list at its comma
      // into two macro arguments.
      EXPECT_EQ(contexts, (std::vector<std::string>{hub, service}));
    }
  }
}

// `none` stands for a page that gets no command at all, however much its address resembles a
// granted one.
enum class Origin { hub, service, local, none };

struct Page {
  const char* name;
  std::string url;
  Origin origin;  // which grant this page is entitled to
};

// The rows vary one part of the address at a time. Port 443 is the default for https, so writing
// it out leaves the origin unchanged, and user info is not part of an origin; another scheme, port
// or host is a different origin. Names end up in test names, so they must be unique and
// alphanumeric.
std::vector<Page> pages() {
  const std::string hub(build::hub_host);
  const std::string service(build::service_domain);
  const std::string offline(build::offline_page_url);
  return {
      {"HubHttps", "https://" + hub + "/desktop?tab=1#top", Origin::hub},
      {"HubExplicitDefaultPort", "https://" + hub + ":443/x", Origin::hub},
      {"HubWithUserInfo", "https://user:pw@" + hub + "/", Origin::hub},
      {"HubHttp", "http://" + hub + "/desktop", Origin::none},
      {"HubOtherPort", "https://" + hub + ":8443/desktop", Origin::none},
      {"ServiceDomain", "https://" + service + "/account", Origin::service},
      {"SubDomain", "https://docs." + service + "/", Origin::none},
      {"SuffixLookalike", "https://" + hub + ".evil.test/", Origin::none},
      {"OtherHost", "https://example.test/", Origin::none},
      {"OfflinePage", offline, Origin::local},
      // The grant table looks at the origin only; desktop_retry's own rule refuses this page.
      {"OfflinePageWithQuery", offline + "?retry=1", Origin::local},
      {"OtherLocalScheme", "file:///index.html", Origin::none},
  };
}

// The keys tried on each page: the 30 granted ones, then 15 that must be refused everywhere. The
// near-misses differ by a suffix or by letter case, which catches prefix or case-insensitive
// matching.
std::vector<std::string> command_keys() {
  std::vector<std::string> keys = {"desktop_retry"};
  for (const auto& k : hub_only_commands()) keys.push_back(k);
  for (const auto& k : both_origin_commands()) keys.push_back(k);
  // Never granted: other core sets, the other plug-ins, near-misses of granted names.
  for (const char* k :
       {"plugin:window|close", "plugin:webview|create_webview", "plugin:event|listen",
        "plugin:menu|new", "plugin:tray|new", "plugin:path|resolve_directory", "plugin:image|new",
        "plugin:deep-link|get_current", "plugin:log|log", "plugin:opener|open_url",
        "plugin:process|exit", "desktop_unreadcount", "Desktop_ready", "plugin:updater|Check",
        ""}) {
    keys.emplace_back(k);
  }
  return keys;
}

// States the expected policy from the lists above without consulting the table, so the test does
// not compare the table with itself. For example, `plugin:app|version` is true for hub and false
// for service, and desktop_retry is true for local alone, not even for the hub.
bool entitled(const std::string& key, Origin origin) {
  switch (origin) {
    case Origin::local:
      return key == "desktop_retry";
    case Origin::hub:
      return hub_only_commands().contains(key) || both_origin_commands().contains(key);
    case Origin::service:
      return both_origin_commands().contains(key);
    case Origin::none:
      return false;
  }
  // The four enumerators return above; this covers a value outside them, where running off the end
  // would be undefined behaviour.
  return false;
}

// One page seen from one window. The label serves as both the window's and the web view's name in
// the call.
struct AclCase {
  Page page;
  std::string label;
};

class AclRule : public testing::TestWithParam<AclCase> {};

// Runs 12 pages in 3 windows, 36 cases, with the whole key list in each. A command passes only
// when the label is exactly `main` and the page's origin is entitled to it.
TEST_P(AclRule, AllowsExactlyTheCommandsOfThePageOrigin) {
  const auto& [page, label] = GetParam();
  const auto parsed = url::Url::parse(page.url);
  // Must be an ASSERT: the URL is dereferenced below, and the call keeps a pointer to it.
  ASSERT_TRUE(parsed) << page.url;
  for (const std::string& key : command_keys()) {
    SCOPED_TRACE(key);
    const shell::acl::Call call{key, label, label, &*parsed};
    const auto result = shell::acl::check(grant_table(), call, build::asset_origin);
    const bool expected = label == "main" && entitled(key, page.origin);
    EXPECT_EQ(result.has_value(), expected);
    if (!result) {
      // The refusal quotes the key unchanged, so the empty key gives two spaces in a row after
      // `Command`.
      EXPECT_EQ(result.error(), "Command " + key + " not allowed by ACL");
    }
  }
}

// `Main` is there beside `main` to show that window labels are compared with regard to case.
std::vector<AclCase> acl_cases() {
  std::vector<AclCase> cases;
  for (const auto& page : pages()) {
    for (const char* label : {"main", "other", "Main"}) cases.push_back({page, label});
  }
  return cases;
}

// GoogleTest needs unique names. Upper-casing the first letter turns both `main` and `Main` into
// `Main`, so the second gets a suffix: HubHttpsInMain and HubHttpsInMainCapitalised.
INSTANTIATE_TEST_SUITE_P(PagesAndWindows, AclRule, testing::ValuesIn(acl_cases()),
                         [](const testing::TestParamInfo<AclCase>& info) {
                           std::string label = info.param.label;
                           label[0] = static_cast<char>(std::toupper(label[0]));
                           return std::string(info.param.page.name) + "In" + label +
                                  (info.param.label == "Main" ? "Capitalised" : "");
                         });

// The command and window would be granted on the hub, so the null page alone causes the refusal.
TEST(Acl, RefusesAPageWhoseUrlIsUnknown) {
  const shell::acl::Call call{"desktop_ready", "main", "main", nullptr};
  EXPECT_EQ(shell::acl::check(grant_table(), call, build::asset_origin).error(),
            "Command desktop_ready not allowed by ACL");
}

TEST(Acl, MatchesWebViewPatternsAndDenyEntriesWin) {
  const auto page = url::Url::parse("https://a.test/p");
  ASSERT_TRUE(page);
  using shell::GrantEntry;
  shell::GrantTable table;
  // No window patterns, only a web view pattern: the call from web view `pane-1` in window `w`
  // passes, while the one from window `pane-1` with web view `main` does not, because a window's
  // name is not tried against web view patterns.
  table.commands["run"].allow = {GrantEntry::remote_pages("c", "https://a.test", {}, {"pane-*"})};
  table.commands["stop"].allow = {GrantEntry::remote_pages("c", "https://a.test", {"*"})};
  // Window `main` matches the allow pattern `*` as well, so its refusal below can come only from
  // the deny entry; `side` matches the allow entry alone and passes.
  table.commands["stop"].deny = {GrantEntry::remote_pages("c", "https://a.test", {"main"})};
  using shell::acl::Call;
  EXPECT_TRUE(shell::acl::check(table, Call{"run", "w", "pane-1", &*page}, "app://localhost"));
  EXPECT_FALSE(shell::acl::check(table, Call{"run", "pane-1", "main", &*page}, "app://localhost"));
  EXPECT_TRUE(shell::acl::check(table, Call{"stop", "side", "side", &*page}, "app://localhost"));
  EXPECT_FALSE(shell::acl::check(table, Call{"stop", "main", "main", &*page}, "app://localhost"));
  // An empty table, a command without allow entries and an entry whose pattern does not parse
  // refuse.
  shell::GrantTable without_allow;
  // Here the command is present with an empty grant, whereas in the empty table it is not found at
  // all.
  without_allow.commands["run"] = {};
  shell::GrantTable unparsable;
  unparsable.commands["run"].allow = {GrantEntry::remote_pages("c", "https://", {"*"}, {"*"})};
  for (const shell::GrantTable& bad : {shell::GrantTable(), without_allow, unparsable}) {
    EXPECT_FALSE(shell::acl::check(bad, Call{"run", "w", "pane-1", &*page}, "app://localhost"));
  }
}

// A pattern has to cover the whole label, and `*` stands for zero or more characters. So `a*c`
// matches `abbbc` but not `abcd`, where the `d` is left over, and an empty pattern matches only an
// empty label.
TEST(Acl, LabelPatterns) {
  struct Row {
    const char* pattern;
    const char* label;
    bool match;
  };
  for (const Row& row :
       {Row{"main", "main", true}, Row{"main", "main2", false}, Row{"main", "mai", false},
        Row{"*", "", true}, Row{"a*c", "abbbc", true}, Row{"a*c", "abcd", false},
        Row{"*b*", "abc", true}, Row{"", "", true}, Row{"", "x", false}}) {
    EXPECT_EQ(shell::acl::label_matches(row.pattern, row.label), row.match)
        << row.pattern << " vs " << row.label;
  }
}

}  // namespace
