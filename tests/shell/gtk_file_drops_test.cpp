// Reading dropped files for a page: which drops are files, what a page gets of each file, what is
// left out and why, and the size limit of one drop.
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_drops.hpp"

namespace {

namespace fs = std::filesystem;
using shell::gtk::only_file_uris;
using shell::gtk::read_dropped_files;

// The scheme is matched without regard to case, one URI of another kind spoils the whole drop, and
// an empty list does not count as files.
TEST(FileDrops, OnlyADropOfFileUrisAloneIsFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> uris;
    bool files;
  };
  const Case cases[] = {
      {"Files", {"file:///tmp/a.png", "file:///tmp/b.txt"}, true},
      {"SchemeInCapitals", {"FILE:///tmp/a.png"}, true},
      {"NotLocal", {"file://elsewhere.test/a.png"}, true},  // read_dropped_files leaves it out
      {"Link", {"https://elsewhere.test/a.png"}, false},
      {"Mix", {"file:///tmp/a.png", "https://elsewhere.test/"}, false},
      {"NotAUri", {"/tmp/a.png"}, false},
      {"Nothing", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(only_file_uris(c.uris), c.files) << c.name;
}

class DroppedFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folders. Removing the folder first clears what an aborted run with the same process id may
    // have left.
    folder_ = fs::temp_directory_path() /
              ("file-drops-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The temporary stream is closed before the URI is returned, so the bytes can be read as soon as
  // the caller has the name.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    return uri(name);
  }
  // The file need not exist, which lets the tests name missing ones. GLib percent-encodes the
  // path, so "a folder" becomes a%20folder, and returns an allocated string that must be released
  // with g_free.
  std::string uri(const std::string& name) const {
    gchar* text = g_filename_to_uri((folder_ / name).c_str(), nullptr, nullptr);
    std::string s(text);
    g_free(text);
    return s;
  }

  fs::path folder_;
};

TEST_F(DroppedFiles, ThePageGetsEachReadableFilesNameTypeAndBytesAndTheRestAreNamedAsLeftOut) {
  // The explicit lengths keep the embedded zero bytes; built from the literal alone, the string
  // would end at the first one, after 8 of the 16 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string binary("\x01\x00\xfe\xff", 4);
  fs::create_directory(folder_ / "a folder");
  ASSERT_EQ(::mkfifo((folder_ / "a pipe").c_str(), 0600), 0);  // opening it must not wait
  fs::create_symlink(folder_ / "notes.txt", folder_ / "link to notes");
  // The braced list is evaluated in order and completed before the call, so the link made above
  // dangles only until notes.txt is written here. Eleven URIs go in and come out as five files and
  // six problems, each group in drop order.
  const auto drop = read_dropped_files({
      write("picture.png", png),
      uri("a folder"),
      write("data.bin", binary),
      uri("gone.txt"),
      write("notes.txt", "hello, 세계\n"),
      uri("a pipe"),
      "file://elsewhere.test/shared/x.txt",
      "file:///%ZZ",
      uri("link to notes"),
      write("empty.txt", ""),
      uri("gone\n[shell][ERROR] forged.txt"),
  });
  ASSERT_EQ(drop.files.size(), 5u);
  const auto expect = [&](std::size_t i, const char* name, const char* type,
                          const std::string& bytes) {
    EXPECT_EQ(drop.files[i].name, name);
    EXPECT_EQ(drop.files[i].type, type) << name;
    EXPECT_EQ(drop.files[i].bytes, bytes) << name;
  };
  expect(0, "picture.png", "image/png", png);
  expect(1, "data.bin", "application/octet-stream", binary);
  expect(2, "notes.txt", "text/plain", "hello, 세계\n");
  // A link is reported under its own name but with its target's bytes. That name has no extension,
  // so the text type cannot have come from one.
  expect(3, "link to notes", "text/plain", "hello, 세계\n");
  expect(4, "empty.txt", "text/plain", "");
  ASSERT_EQ(drop.problems.size(), 6u);
  EXPECT_EQ(drop.problems[0], "the dropped file `a folder` was left out: a folder");
  EXPECT_NE(drop.problems[1].find("`gone.txt`"), std::string::npos) << drop.problems[1];
  EXPECT_EQ(drop.problems[2], "the dropped file `a pipe` was left out: not a regular file");
  // These are the URI with a remote host and the one whose %ZZ is not a valid escape; neither
  // yields a path to name in the message.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(drop.problems[i], "a dropped URI that names no local file was left out");
  }
  // A name never breaks the log's line.
  EXPECT_TRUE(drop.problems[5].starts_with(
      "the dropped file `gone?[shell][ERROR] forged.txt` was left out: "))
      << drop.problems[5];
}

TEST_F(DroppedFiles, ADropLargerThanTheLimitTogetherGivesNothing) {
  const std::vector<std::string> uris{write("a.txt", "123456"), uri("gone.txt"),
                                      write("b.txt", "12345")};
  // The two readable files hold 6 + 5 = 11 bytes, so a limit of 11 still lets them through and 10
  // does not. Over the limit, even the file that would fit alone is withheld, and the single
  // message replaces the one about gone.txt.
  const auto within = read_dropped_files(uris, 11);
  EXPECT_EQ(within.files.size(), 2u);
  const auto over = read_dropped_files(uris, 10);
  EXPECT_TRUE(over.files.empty());
  ASSERT_EQ(over.problems.size(), 1u);
  EXPECT_EQ(over.problems[0],
            "the dropped files were not handed to the page: more than 10 bytes together");
}

}  // namespace
