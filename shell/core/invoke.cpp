/*
 * Carries the answer to a command back to its caller and reads the command's arguments. Copies of
 * a Responder share one State, which lets a single answer through to the sink. The argument
 * readers look a key up through find_arg and return either a typed value or an error text that
 * names the key and the command.
 */
#include <shell/invoke.hpp>

#include <atomic>
#include "text.hpp"
#include <limits>

namespace shell {

struct Responder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  // Runs when the last Responder copy is gone. A handler that drops its copies without answering
  // thus still sends a failure, so the caller is not left waiting.
  ~State() {
    if (!answered.exchange(true) && sink) {
      sink(InvokeAnswer{false, "command produced no answer"});
    }
  }
  bool answer(InvokeAnswer a) {
    // The flag is set before the sink is called, so of two threads answering at once only one gets
    // through, and a second answer made from within the sink is refused.
    if (answered.exchange(true)) return false;
    if (sink) sink(std::move(a));
    return true;
  }
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

// False means this answer was not taken: another came first, or the Responder has no state.
bool Responder::resolve(nlohmann::json value) const {
  return state_ && state_->answer(InvokeAnswer{true, std::move(value)});
}

bool Responder::reject(std::string message) const {
  return state_ && state_->answer(InvokeAnswer{false, nlohmann::json(std::move(message))});
}

bool Responder::answered() const noexcept { return state_ && state_->answered.load(); }

namespace {

// Arguments that are not an object count as having no keys, so readers report "missing". The
// pointer refers into invoke.args and is valid only while that stays unchanged.
const nlohmann::json* find_arg(const Invoke& invoke, std::string_view key) {
  if (!invoke.args.is_object()) return nullptr;
  auto it = invoke.args.find(key);
  return it == invoke.args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::uint32_t, std::string> Invoke::arg_u32(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  if (v == nullptr) return std::unexpected(arg_error(key, "missing"));
  // Integers only: a number written with a fraction or an exponent parses as a float.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // 4294967295 passes; 4294967296 falls through to the range error at the end.
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    const auto n = v->get<std::int64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  return std::unexpected(arg_error(key, "expected an integer from 0 to 4294967295"));
}

std::expected<std::int64_t, std::string> Invoke::arg_i64(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  if (v == nullptr) return std::unexpected(arg_error(key, "missing"));
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    // Unsigned values above 9223372036854775807 would not fit the signed result and end in the
    // error below.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  return std::unexpected(arg_error(key, "expected a 64-bit integer"));
}

std::expected<bool, std::string> Invoke::arg_bool(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  if (v == nullptr) return std::unexpected(arg_error(key, "missing"));
  if (!v->is_boolean()) return std::unexpected(arg_error(key, "expected a boolean"));
  return v->get<bool>();
}

std::expected<std::string, std::string> Invoke::arg_string(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  if (v == nullptr) return std::unexpected(arg_error(key, "missing"));
  if (!v->is_string()) return std::unexpected(arg_error(key, "expected a string"));
  return v->get<std::string>();
}

// An explicit null counts as present here and is returned, unlike in optional_arg.
std::expected<nlohmann::json, std::string> Invoke::arg_json(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  if (v == nullptr) return std::unexpected(arg_error(key, "missing"));
  return *v;
}

const nlohmann::json* Invoke::optional_arg(std::string_view key) const {
  const auto* v = find_arg(*this, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Absent or null gives an empty optional, while a value of the wrong type is still an error.
std::expected<std::optional<std::string>, std::string> Invoke::optional_string(
    std::string_view key) const {
  const auto* v = optional_arg(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(arg_error(key, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<bool>, std::string> Invoke::optional_bool(std::string_view key) const {
  const auto* v = optional_arg(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(arg_error(key, "expected a boolean"));
  return v->get<bool>();
}

// For a plugin call dispatch_invoke has already cut the prefix, so "plugin:files|read" is named as
// `read`.
std::string Invoke::arg_error(std::string_view key, std::string_view reason) const {
  return text::cat("invalid argument `", key, "` of command `", command, "`: ", reason);
}

}  // namespace shell
