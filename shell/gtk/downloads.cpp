/*
 * Turns an approved download into a finished file in the user's download folder. An approval waits
 * in approved_ until on_started() sees a download with the same view and URI, uses the approval up
 * and makes a Job in jobs_. The download's signals then drive the Job: one handler picks a
 * temporary file, a failure only sets a flag, and the last signal leads to finish(), which renames
 * or deletes the file. approve() must therefore come before the download starts.
 */
#include "downloads.hpp"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace shell::gtk {
namespace {

// A numbered candidate adds at most six bytes, as in " (999)", so the result still fits the usual
// 255-byte limit for a Linux file name.
constexpr std::size_t max_name_bytes = 200;
constexpr std::size_t max_pending_approvals = 8;
constexpr unsigned max_candidates = 1000;

void remove_file(const std::filesystem::path& path) {
  if (!path.empty()) (void)g_remove(path.c_str());
}

// A download whose callback failed is not saved anywhere.
void cancel(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}
gboolean cancel_instead(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (const char ch : suggested) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) continue;
    name.push_back(ch);
  }
  // A name of nothing but dots and spaces is erased whole, so ".." ends up as "download", while
  // ".bashrc" becomes "bashrc".
  const auto first = name.find_first_not_of(". ");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > max_name_bytes) name.resize(max_name_bytes);
  // Cutting may split a character, and the server's bytes need not be UTF-8 at all.
  const char* end = nullptr;
  // On failure end points at the first invalid byte, and everything from there on goes. If a
  // two-byte character sits at offsets 199 and 200, the cut leaves its first half, and this
  // shortens the name to 199 bytes.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), &end)) {
    name.resize(static_cast<std::size_t>(end - name.data()));
  }
  return name.empty() ? std::string("download") : name;
}

std::string numbered_name(const std::string& name, unsigned index) {
  if (index == 0) return name;
  // Only the last dot counts: "a.tar.gz" with index 2 gives "a.tar (2).gz". A dot in first place
  // starts no extension, so ".profile" gives ".profile (2)".
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  return stem + " (" + std::to_string(index) + ")" + extension;
}

std::filesystem::path download_folder() {
  const char* home = g_get_home_dir();
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // xdg-user-dirs marks a folder it has turned off by pointing it at the home folder.
  if (xdg != nullptr && *xdg != '\0' && (home == nullptr || std::string_view(xdg) != home)) {
    return xdg;
  }
  return std::filesystem::path(home != nullptr ? home : "/") / "Downloads";
}

std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& temp,
                                                       const std::filesystem::path& folder,
                                                       const std::string& name) {
  for (unsigned i = 0; i < max_candidates; ++i) {
    const auto candidate = folder / numbered_name(name, i);
    // RENAME_NOREPLACE makes the check for an existing file and the rename one step, so a file
    // created in between is not overwritten. Only EEXIST leads to another name; other errors end
    // the search.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  remove_file(temp);
  return std::nullopt;
}

// The signal handlers hold a plain pointer to the Job, so jobs_ stores it by unique_ptr: the
// vector may grow or shrink without moving the Job itself.
struct Downloads::Job {
  Downloads* owner = nullptr;
  Ref<WebKitDownload> download;
  std::filesystem::path folder;
  std::filesystem::path temp;
  std::string name;
  bool failed = false;
  std::vector<Connection> connections;

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->name = safe_download_name(suggested != nullptr ? suggested : "");
    job->folder = download_folder();
    if (g_mkdir_with_parents(job->folder.c_str(), 0755) != 0) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // A private, hidden file of our own in the same folder, so the final rename stays there.
    std::string pattern = (job->folder / ".download-XXXXXX.part").string();
    // Fills in the X's inside pattern itself, so the path is known only after this call.
    const int fd = g_mkstemp_full(pattern.data(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      webkit_download_cancel(download);
      return TRUE;
    }
    ::close(fd);
    job->temp = pattern;
    webkit_download_set_allow_overwrite(download, TRUE);  // only this empty file of ours
    webkit_download_set_destination(download, job->temp.c_str());
    return TRUE;
  }

  static void on_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<Job*>(data)->failed = true;
  }

  // Emitted after "failed" too; ends the job either way.
  static void on_finished(WebKitDownload*, gpointer data) {
    auto* job = static_cast<Job*>(data);
    job->owner->finish(job);
  }
};

Downloads::Downloads(WebKitWebContext* context, Saved saved) : saved_(std::move(saved)) {
  started_ = connect<&Downloads::on_started, &cancel>(context, "download-started", this);
}

Downloads::~Downloads() {
  // The handlers go before the cancel calls: a "finished" signal from a cancelled download would
  // otherwise reach finish() and erase from jobs_ while this loop walks it.
  started_ = Connection();
  for (auto& job : jobs_) {
    job->connections.clear();
    webkit_download_cancel(job->download.get());
    remove_file(job->temp);
  }
}

void Downloads::approve(WebKitWebView* view, std::string uri) {
  // Approvals whose download never starts would pile up; the ninth pushes out the oldest.
  if (approved_.size() >= max_pending_approvals) approved_.erase(approved_.begin());
  approved_.emplace_back(view, std::move(uri));
}

void Downloads::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* self = static_cast<Downloads*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const auto it = std::ranges::find_if(self->approved_, [&](const auto& entry) {
    return entry.first == view && uri != nullptr && entry.second == uri;
  });
  if (it == self->approved_.end()) {
    // Nobody asked for this one (a download attribute, a frame, another web view).
    webkit_download_cancel(download);
    return;
  }
  // One approval lets one download through; a second start of the same URI needs its own.
  self->approved_.erase(it);
  auto job = std::make_unique<Job>();
  job->owner = self;
  job->download = Ref<WebKitDownload>::share(download);
  job->connections.push_back(connect<&Job::on_decide_destination, &cancel_instead>(
      download, "decide-destination", job.get()));
  job->connections.push_back(connect<&Job::on_failed>(download, "failed", job.get()));
  job->connections.push_back(connect<&Job::on_finished>(download, "finished", job.get()));
  self->jobs_.push_back(std::move(job));
}

void Downloads::finish(Job* job) {
  const auto it = std::ranges::find_if(jobs_, [&](const auto& j) { return j.get() == job; });
  if (it == jobs_.end()) return;
  // Taken out of the list but kept alive to the end of this function, because its fields are still
  // needed and the calling handler's pointer refers to it.
  std::unique_ptr<Job> done = std::move(*it);
  jobs_.erase(it);
  std::optional<std::filesystem::path> file;
  if (done->failed || done->temp.empty()) {
    remove_file(done->temp);
  } else {
    file = move_to_free_name(done->temp, done->folder, done->name);
  }
  // The download object may still be emitting this signal: let its connections go after it.
  done->connections.clear();
  if (file && saved_) saved_(*file);
}

}  // namespace shell::gtk
