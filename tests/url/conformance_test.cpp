// The web-platform-tests URL data, checked the way the browser harness checks it: every entry
// of every file, each failure reported with its input. One test per file collects all of them.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

using json = nlohmann::json;
using Fields = std::map<std::string, std::string>;

// A file that cannot be opened yields an empty string rather than an error. load() then reports
// it, since empty text is not JSON, while expected_failures() simply gets an empty list.
std::string read_file(const std::string& name) {
  std::ifstream in(std::string(VORNIX_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_hex4(const std::string& s, std::size_t at) {
  // The length check comes before any s[i] is read, so callers may pass an offset at or past the
  // end of the text.
  if (at + 4 > s.size()) return false;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// WebIDL's USVString conversion on the JSON text: a \u escape of a lone surrogate becomes
// \uFFFD (the JSON reader rejects lone surrogates, the URL API never sees them).
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto escape_at = [&](std::size_t at) -> long {
    if (at + 6 <= text.size() && text[at] == '\\' && text[at + 1] == 'u' && is_hex4(text, at + 2)) {
      return std::stol(text.substr(at + 2, 4), nullptr, 16);
    }
    return -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    const long unit = escape_at(i);
    if (unit < 0) {  // another escape: copy it whole
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

json load(const std::string& name) {
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value that
  // can be reported with the file name.
  json data = json::parse(replace_lone_surrogates(read_file(name)), nullptr, false);
  if (data.is_discarded()) {
    ADD_FAILURE() << name << " is missing or not JSON";
    // An empty array lets the callers' loops run zero times, and report() then fails as well
    // because it received no cases.
    return json::array();
  }
  return data;
}

// What the harness's tool protocol answers for a URL: the URL API's getters.
Fields fields_of(const url::Url& u) {
  // The keys must cover every field name an expectation can hold, because judge() looks them up
  // with at(), which throws on an unknown name. searchParams is built by parsing the query into
  // pairs and serializing them again, so it also exercises both of those steps.
  return {{"href", u.href()},
          {"origin", u.origin()},
          {"protocol", u.protocol()},
          {"username", u.username()},
          {"password", u.password()},
          {"host", u.host()},
          {"hostname", u.hostname()},
          {"port", u.port_string()},
          {"pathname", u.pathname()},
          {"search", u.search()},
          {"hash", u.hash()},
          {"searchParams", url::urlencoded_serialize(u.query_pairs())}};
}

std::optional<url::Url> parse_with_base(const std::string& input, const json& base) {
  if (base.is_null()) return url::Url::parse(input);
  return url::Url::parse(input, base.get<std::string>());
}

// Applies one setter by its attribute name; href failures leave the URL as it was.
void apply_setter(url::Url& u, const std::string& setter, const std::string& value) {
  // The result of set_href is dropped here because callers judge the URL's state afterwards. An
  // unknown name is reported and leaves the URL untouched.
  if (setter == "href") u.set_href(value);
  else if (setter == "protocol") u.set_protocol(value);
  else if (setter == "username") u.set_username(value);
  else if (setter == "password") u.set_password(value);
  else if (setter == "host") u.set_host(value);
  else if (setter == "hostname") u.set_hostname(value);
  else if (setter == "port") u.set_port(value);
  else if (setter == "pathname") u.set_pathname(value);
  else if (setter == "search") u.set_search(value);
  else if (setter == "hash") u.set_hash(value);
  else ADD_FAILURE() << "unknown setter " << setter;
}

// '' when `got` has every expected field; otherwise the differences. nullopt means failure.
std::string judge(const std::optional<Fields>& want, const std::optional<url::Url>& got) {
  // json(...).dump() quotes and escapes the text, so control characters show up in the failure
  // message.
  if (!want) return got ? "expected failure, got href " + json(got->href()).dump() : "";
  if (!got) return "unexpected failure (expected href " + json(want->at("href")).dump() + ")";
  const Fields have = fields_of(*got);
  std::string why;
  // Only the fields present in the expectation are compared. An entry without an origin, for
  // instance, places no demand on the origin.
  for (const auto& [key, value] : *want) {
    if (have.at(key) != value) {
      if (!why.empty()) why += "; ";
      why += key + " " + json(have.at(key)).dump() + " != " + json(value).dump();
    }
  }
  return why;
}

struct Case {
  std::string key;  // the input the expected-failure list names
  std::string label;
  std::string why;  // empty when the case passed
};

// Each object entry gives one case, or three when it must fail without a base. Cases are collected
// first and judged together by report(), so one mismatch does not hide the rest.
std::vector<Case> run_urltestdata(const std::string& file) {
  std::vector<Case> cases;
  const json data = load(file);
  for (const auto& e : data) {
    if (!e.is_object()) continue;
    const std::string input = e["input"];
    const std::string label = "<" + json(input).dump() + "> against <" + e["base"].dump() + ">";
    std::optional<Fields> want;
    if (!e.value("failure", false)) {
      // An engaged but empty map still demands a successful parse. Only nullopt tells judge() that
      // failure is expected.
      want.emplace();
      for (const char* f : {"href", "protocol", "username", "password", "host", "hostname",
                            "port", "pathname", "search", "hash", "origin", "searchParams"}) {
        if (e.contains(f)) (*want)[f] = e[f].get<std::string>();
      }
    }
    cases.push_back({input, label, judge(want, parse_with_base(input, e["base"]))});
    if (e.value("failure", false) && e["base"].is_null()) {
      // What fails without a base must fail as a base and through the href setter.
      cases.push_back({input, label + " as base",
                       judge(std::nullopt, url::Url::parse("about:blank", input))});
      // Each check starts from a fresh URL, so the href in the message can only come from this one
      // call.
      auto blank = url::Url::parse("about:blank");
      const bool accepted = blank->set_href(input);
      cases.push_back({input, label + " via .href",
                       accepted ? "set_href accepted it: " + blank->href() : ""});
    }
  }
  return cases;
}

std::vector<Case> run_idna(const std::string& file) {
  std::vector<Case> cases;
  const bool toascii = file == "toascii.json";
  for (const auto& e : load(file)) {
    if (!e.is_object() || e["input"] == "") continue;
    const std::string input = e["input"];
    // toascii.json: no output means unchanged; a null output means failure.
    const json output = e.contains("output") ? e["output"] : e["input"];
    std::string label = "ToASCII(" + json(input).dump() + ")";
    if (e.contains("comment")) label += " " + e["comment"].get<std::string>();
    std::optional<Fields> want;
    if (!output.is_null()) {
      const std::string host = output;
      want = Fields{{"host", host}, {"hostname", host}, {"pathname", "/x"},
                    {"href", "https://" + host + "/x"}};
    }
    cases.push_back({input, label, judge(want, url::Url::parse("https://" + input + "/x"))});
    if (!toascii) continue;
    for (const std::string setter : {"host", "hostname"}) {
      // The starting host x doubles as the marker for a refused value: when the output is null,
      // the setter must leave x in place.
      auto u = url::Url::parse("https://x/x");
      apply_setter(*u, setter, input);
      const std::string expected = output.is_null() ? "x" : output.get<std::string>();
      cases.push_back({input, label + " via ." + setter,
                       judge(Fields{{setter, expected}}, u)});
    }
  }
  return cases;
}

// The checked-in list of cases where ICU 72 (Unicode 15) disagrees with the newer UTS #46 the
// data follows. Each line: suite, the input as a JSON string, the reason.
std::map<std::string, std::string> expected_failures(const std::string& suite) {
  // Keyed by decoded input, so a second line for the same suite and input replaces the reason of
  // the first.
  std::map<std::string, std::string> list;
  std::istringstream lines(read_file("icu72-expected-failures.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    if (line.substr(0, space) != suite) continue;
    // For the line idna "x" why, space is 4 and end starts at 6, then stops on the closing quote
    // at 7. A backslash advances end by two, so an escaped quote does not end the input.
    std::size_t end = space + 2;  // past the opening quote
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // The length end - space takes in both quotes: in the example, 3 characters from index 5.
    // Parsing them as JSON undoes the escapes, so the key compares equal to the input read from
    // the data file.
    const std::string input = json::parse(line.substr(space + 1, end - space));
    // The reason starts after the closing quote and a space. With no reason, end + 2 lies past the
    // end of the line, where substr would throw, hence the min.
    list[input] = line.substr(std::min(line.size(), end + 2));
  }
  return list;
}

// Turns the collected cases into test failures. With a suite name, inputs on that suite's list may
// fail, and the list must stay exact: a listed input that no longer fails is an error too.
void report(const std::vector<Case>& cases, const std::string& suite = "") {
  const auto allowed = suite.empty() ? std::map<std::string, std::string>{}
                                     : expected_failures(suite);
  std::set<std::string> failing_inputs;
  std::size_t failed = 0;
  for (const auto& c : cases) {
    if (c.why.empty()) continue;
    // Recorded before the list is consulted, because the stale-entry check below needs the listed
    // failures as well. One listed input excuses all cases that share its key, such as the parse
    // and both setter checks of run_idna().
    failing_inputs.insert(c.key);
    if (allowed.contains(c.key)) continue;
    ++failed;
    ADD_FAILURE() << c.label << ": " << c.why;
  }
  for (const auto& [input, reason] : allowed) {
    EXPECT_TRUE(failing_inputs.contains(input))
        << json(input).dump() << " is listed as an expected failure (" << reason
        << ") but passes now: remove it from the list";
  }
  std::cout << cases.size() << " checks, " << failed << " unexpected failures, "
            << allowed.size() << " expected failures listed\n";
  // Guards against a data file that loads but holds no usable entries, which would otherwise pass
  // silently.
  EXPECT_GT(cases.size(), 0u) << "no data loaded";
}

TEST(UrlConformance, UrlTestData) { report(run_urltestdata("urltestdata.json")); }

TEST(UrlConformance, UrlTestDataJavaScriptOnly) {
  report(run_urltestdata("urltestdata-javascript-only.json"));
}

// The second argument must match the first word of the lines in the expected-failure list that
// belong to this test.
TEST(UrlConformance, IdnaTestV2) { report(run_idna("IdnaTestV2.json"), "idna"); }

TEST(UrlConformance, ToAscii) { report(run_idna("toascii.json"), "toascii"); }

// The data is an object that maps each setter name to its list of cases, apart from a comment key.
// Each case starts from its own freshly parsed href, so cases do not affect each other.
TEST(UrlConformance, Setters) {
  std::vector<Case> cases;
  const json data = load("setters_tests.json");
  for (const auto& [setter, list] : data.items()) {
    if (setter == "comment") continue;
    for (const auto& c : list) {
      const std::string href = c["href"];
      const std::string value = c["new_value"];
      std::string label = "<" + href + ">." + setter + " = " + json(value).dump();
      if (c.contains("comment")) label += " (" + c["comment"].get<std::string>() + ")";
      Fields want;
      for (const auto& [k, v] : c["expected"].items()) want[k] = v.get<std::string>();
      auto u = url::Url::parse(href);
      if (u) apply_setter(*u, setter, value);
      cases.push_back({value, label, judge(want, u)});
    }
  }
  report(cases);
}

TEST(UrlConformance, UrlencodedParser) {
  std::vector<Case> cases;
  for (const auto& c : load("urlencoded-parser-data.json")) {
    const std::string input = c["input"];
    url::QueryPairs want;
    // Each expected pair is a two-element array of name and value.
    for (const auto& p : c["output"]) want.emplace_back(p[0], p[1]);
    const url::QueryPairs got = url::urlencoded_parse(input);
    std::string why;
    if (got != want) {
      // Starting from an explicit array makes an empty result print as [] instead of null.
      json g = json::array();
      for (const auto& [n, v] : got) g.push_back({n, v});
      why = "got " + g.dump() + ", expected " + c["output"].dump();
    }
    cases.push_back({input, "urlencoded " + json(input).dump(), why});
  }
  report(cases);
}

}  // namespace
