// Per-user services on macOS: the log folder, the single-instance socket's peer check, the
// atomic exchange of an installed bundle, and running the installer with administrator rights.
#include "shell/platform/macos/services.hpp"

#include "shell/platform/macos/objc.hpp"

extern "C" {
// libSystem.
int getpeereid(int socket, unsigned int* uid, unsigned int* gid);
unsigned int geteuid(void);
int renamex_np(const char* from, const char* to, unsigned int flags);
}

namespace shell::platform::macos {
namespace {

using objc::as_id;
using objc::cls;
using objc::Owned;
using objc::sel;
using objc::send;

inline constexpr unsigned int rename_swap = 0x2;    // RENAME_SWAP
inline constexpr std::size_t path_capacity = 1024;  // PATH_MAX

// Once the buffer is full, size_ stays at capacity_ and fits_ stays false, so callers may chain
// puts without looking at each result and ask fits() once at the end. No terminating NUL is added;
// size() is the length.
class Writer {
public:
  Writer(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  bool put(char c) {
    if (size_ >= capacity_) return fits_ = false;
    out_[size_++] = c;
    return true;
  }
  bool put(Text t) {
    for (std::size_t i = 0; i < t.size; ++i) {
      if (!put(t.data[i])) return false;
    }
    return true;
  }
  bool put(const char* literal) {
    for (; *literal != '\0'; ++literal) {
      if (!put(*literal)) return false;
    }
    return true;
  }
  bool fits() const { return fits_; }
  std::size_t size() const { return size_; }

private:
  char* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool fits_ = true;
};

bool has(Text t, char c) {
  for (std::size_t i = 0; i < t.size; ++i) {
    if (t.data[i] == c) return true;
  }
  return false;
}

// A NUL-terminated copy of `t` in `out`; false when it does not fit or holds a NUL.
bool c_path(Text t, char (&out)[path_capacity]) {
  // One place is kept for the terminator, so 1023 bytes fit and 1024 do not. An embedded NUL would
  // make the system call see a shorter path than the caller named.
  if (t.size == 0 || t.size >= path_capacity || has(t, '\0')) return false;
  for (std::size_t i = 0; i < t.size; ++i) out[i] = t.data[i];
  out[t.size] = '\0';
  return true;
}

// One shell word, single-quoted: ' becomes '\''.
bool put_shell_word(Writer& w, Text word) {
  if (has(word, '\0')) return false;
  w.put('\'');
  for (std::size_t i = 0; i < word.size; ++i) {
    // Between single quotes the shell takes every character literally except the quote itself, so
    // the word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
    if (word.data[i] == '\'') {
      w.put("'\\''");
    } else {
      w.put(word.data[i]);
    }
  }
  // A full buffer refuses every later character, so the result of this last put also reports an
  // overflow anywhere earlier in the word.
  return w.put('\'');
}

}  // namespace

bool log_folder(Text home, Text identifier, char* out, std::size_t capacity, std::size_t& length) {
  if (home.size == 0 || identifier.size == 0 || has(identifier, '/') || has(home, '\0') ||
      has(identifier, '\0')) {
    return false;
  }
  if ((identifier.size == 1 && identifier.data[0] == '.') ||
      (identifier.size == 2 && identifier.data[0] == '.' && identifier.data[1] == '.')) {
    return false;
  }
  Writer w(out, capacity);
  w.put(home);
  // A home of "/Users/u" and one of "/Users/u/" both give "/Users/u/Library/Logs/<identifier>/".
  if (home.data[home.size - 1] != '/') w.put('/');
  w.put("Library/Logs/");
  w.put(identifier);
  w.put('/');
  // `length` is written only on success; after a failure `out` may hold part of the path.
  if (!w.fits()) return false;
  length = w.size();
  return true;
}

bool peer_is_current_user(int socket) {
  unsigned int uid = 0;
  unsigned int gid = 0;
  // uid starts as 0, which is root's number, so the call's result must be checked before the
  // comparison means anything.
  if (::getpeereid(socket, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
}

bool exchange_paths(Text first, Text second) {
  char a[path_capacity];
  char b[path_capacity];
  if (!c_path(first, a) || !c_path(second, b)) return false;
  // The swap needs both names to exist; with either one missing the call fails and nothing is
  // renamed.
  return ::renamex_np(a, b, rename_swap) == 0;
}

bool administrator_script(Text program, const Text* args, std::size_t arg_count, Text input,
                          char* out, std::size_t capacity, std::size_t& length) {
  // The shell command first, then the same text as an AppleScript string literal.
  char command[4096];
  Writer c(command, sizeof command);
  if (!put_shell_word(c, program)) return false;
  for (std::size_t i = 0; i < arg_count; ++i) {
    c.put(' ');
    if (!put_shell_word(c, args[i])) return false;
  }
  if (input.size > 0) {
    c.put(" < ");
    if (!put_shell_word(c, input)) return false;
  }
  // A cut-off command could still be a valid but different one, so it must be refused before it is
  // wrapped in the script.
  if (!c.fits()) return false;
  Writer w(out, capacity);
  w.put("do shell script \"");
  for (std::size_t i = 0; i < c.size(); ++i) {
    const char ch = command[i];
    // This second layer of escaping is undone by AppleScript before the shell sees the text:
    // 'it'\''s' is written here as 'it'\\''s'.
    if (ch == '"' || ch == '\\') w.put('\\');
    w.put(ch);
  }
  w.put("\" with administrator privileges");
  if (!w.fits()) return false;
  length = w.size();
  return true;
}

bool run_as_administrator(Text program, const Text* args, std::size_t arg_count, Text input) {
  // Escaping can double the 4096-byte command, so one made mostly of quotes and backslashes may
  // not fit here with the words around it; then nothing is run.
  char source[8192];
  std::size_t length = 0;
  if (!administrator_script(program, args, arg_count, input, source, sizeof source, length)) {
    return false;
  }
  objc::Pool pool;
  Class script_class = cls("NSAppleScript");
  if (script_class == nullptr) return false;
  Owned text = objc::string(source, length);
  Owned script(send(send(as_id(script_class), sel("alloc")), sel("initWithSource:"), text.get()));
  if (!script) return false;
  id error = nullptr;
  // The call returns once the command has ended. On failure it gives nil and fills `error`; both
  // pointers are only compared with null, while the pool still exists.
  id result = send(script.get(), sel("executeAndReturnError:"), &error);
  return result != nullptr && error == nullptr;
}

}  // namespace shell::platform::macos
