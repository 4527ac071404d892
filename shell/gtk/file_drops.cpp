#include "file_drops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "gobject.hpp"

namespace shell::gtk {
namespace {

std::string mime_type(const std::string& name, const std::string& bytes) {
  Owned<gchar> content = Owned<gchar>::adopt(g_content_type_guess(
      name.c_str(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr));
  Owned<gchar> mime =
      Owned<gchar>::adopt(content ? g_content_type_get_mime_type(content.get()) : nullptr);
  return mime ? std::string(mime.get()) : std::string("application/octet-stream");
}

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The file's bytes, at most `budget` of them; nullopt with `why` set when it is left out, or
// with `over` set when it holds more than the budget.
std::optional<std::string> read_file(const std::string& path, std::size_t budget, std::string& why,
                                     bool& over) {
  // Non-blocking: opening a named pipe must not wait for a writer.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    why = g_strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = g_strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    why = "a folder";
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return std::nullopt;
  }
  if (static_cast<std::uintmax_t>(st.st_size) > budget) {
    over = true;
    return std::nullopt;
  }
  // The size when opened: a file that grows meanwhile is read as it was.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = g_strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;  // it shrank
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// A name as a log line shows it: a control character (a line break) becomes '?', so that a
// file's name cannot make a line of its own.
std::string for_log(std::string name) {
  std::ranges::replace_if(
      name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return name;
}

}  // namespace

bool only_file_uris(const std::vector<std::string>& uris) {
  return !uris.empty() && std::ranges::all_of(uris, [](const std::string& uri) {
    Owned<gchar> scheme = Owned<gchar>::adopt(g_uri_parse_scheme(uri.c_str()));
    return scheme && g_ascii_strcasecmp(scheme.get(), "file") == 0;
  });
}

FileDrop read_dropped_files(const std::vector<std::string>& uris, std::size_t limit) {
  FileDrop drop;
  std::size_t total = 0;
  for (const auto& uri : uris) {
    Owned<gchar> host;
    Owned<gchar> path = Owned<gchar>::adopt(g_filename_from_uri(uri.c_str(), host.out(), nullptr));
    // Another machine's path names nothing here, whatever this machine has there.
    if (!path || (host && g_ascii_strcasecmp(host.get(), "localhost") != 0 &&
                  std::string_view(host.get()) != g_get_host_name())) {
      drop.problems.emplace_back("a dropped URI that names no local file was left out");
      continue;
    }
    Owned<gchar> name = Owned<gchar>::adopt(g_filename_display_basename(path.get()));
    std::string why;
    bool over = false;
    auto bytes = read_file(path.get(), limit - total, why, over);
    if (over) {
      drop.files.clear();
      drop.problems.assign(1, "the dropped files were not handed to the page: more than " +
                                  std::to_string(limit) + " bytes together");
      return drop;
    }
    if (!bytes) {
      drop.problems.push_back("the dropped file `" + for_log(name.get()) +
                              "` was left out: " + why);
      continue;
    }
    total += bytes->size();
    std::string type = mime_type(name.get(), *bytes);
    drop.files.push_back({name.get(), std::move(type), std::move(*bytes)});
  }
  return drop;
}

}  // namespace shell::gtk
