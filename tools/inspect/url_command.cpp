// The URL parser behind a JSON-lines protocol, one response per request line, in order:
//   {"op":"parse","input":S,"base":S|null}
//   {"op":"set","href":S,"setter":NAME,"value":S}
//   {"op":"urlencoded-parse","input":S}
// A parse or set answers {"failure":true} or the URL API's getters plus "searchParams"; an
// unknown op {"error":"unsupported"}; a line that is not a well-formed request
// {"error":"bad request"}. Blank lines are skipped.
#include <istream>
#include <optional>
#include <string>

#include <url/url.hpp>

#include "output.hpp"
#include "subcommands.hpp"

namespace inspect {
namespace {

using nlohmann::json;

const json bad_request = {{"error", "bad request"}};
const json unsupported = {{"error", "unsupported"}};
const json failure = {{"failure", true}};

json components(const url::Url& url) {
  return {
      {"href", url.href()},         {"origin", url.origin()},
      {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},
      {"hostname", url.hostname()}, {"port", url.port_string()},
      {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},         {"searchParams", url::urlencoded_serialize(url.query_pairs())},
  };
}

// The string member `key`, or nothing when it is missing or not a string.
const std::string* string_member(const json& request, const char* key) {
  const auto it = request.find(key);
  return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

json parse(const json& request) {
  const std::string* input = string_member(request, "input");
  if (input == nullptr) return bad_request;
  const auto base = request.find("base");
  std::optional<url::Url> parsed;
  if (base == request.end() || base->is_null()) {
    parsed = url::Url::parse(*input);
  } else if (base->is_string()) {
    parsed = url::Url::parse(*input, base->get_ref<const std::string&>());
  } else {
    return bad_request;
  }
  return parsed ? components(*parsed) : failure;
}

// Applies a URL API setter by name; false for a name the URL API does not have.
bool apply_setter(url::Url& url, std::string_view setter, std::string_view value,
                  bool& href_failed) {
  if (setter == "href") {
    href_failed = !url.set_href(value);
  } else if (setter == "protocol") {
    url.set_protocol(value);
  } else if (setter == "username") {
    url.set_username(value);
  } else if (setter == "password") {
    url.set_password(value);
  } else if (setter == "host") {
    url.set_host(value);
  } else if (setter == "hostname") {
    url.set_hostname(value);
  } else if (setter == "port") {
    url.set_port(value);
  } else if (setter == "pathname") {
    url.set_pathname(value);
  } else if (setter == "search") {
    url.set_search(value);
  } else if (setter == "hash") {
    url.set_hash(value);
  } else {
    return false;
  }
  return true;
}

json set(const json& request) {
  const std::string* href = string_member(request, "href");
  const std::string* setter = string_member(request, "setter");
  const std::string* value = string_member(request, "value");
  if (href == nullptr || setter == nullptr || value == nullptr) return bad_request;
  std::optional<url::Url> url = url::Url::parse(*href);
  if (!url) return failure;
  bool href_failed = false;
  if (!apply_setter(*url, *setter, *value, href_failed)) return unsupported;
  return href_failed ? failure : components(*url);
}

json urlencoded_parse(const json& request) {
  const std::string* input = string_member(request, "input");
  if (input == nullptr) return bad_request;
  json pairs = json::array();
  for (const auto& [name, value] : url::urlencoded_parse(*input))
    pairs.push_back(json::array({name, value}));
  return {{"pairs", std::move(pairs)}};
}

json answer(const std::string& line) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return bad_request;
  const std::string* op = string_member(request, "op");
  if (op == nullptr) return bad_request;
  if (*op == "parse") return parse(request);
  if (*op == "set") return set(request);
  if (*op == "urlencoded-parse") return urlencoded_parse(request);
  return unsupported;
}

}  // namespace

Status run_url(std::span<const std::string_view> args, Streams io) {
  if (!args.empty()) return Status::usage;
  std::string line;
  while (std::getline(io.in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    write_line(io.out, answer(line));
  }
  return Status::ok;
}

}  // namespace inspect
