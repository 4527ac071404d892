/*
 * Checks how a download gets its final name and place. A suggested name is first reduced to a
 * plain, visible file name, then numbered until it is free, and the temporary file is moved there.
 * The move tests work on real files in a temporary folder and compare contents as well as names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "downloads.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

struct NameCase {
  const char* name;
  std::string suggested;
  std::string saved;
  // GoogleTest finds this through the argument's type and prints the case name instead of the
  // struct's contents.
  friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class DownloadName : public testing::TestWithParam<NameCase> {};

TEST_P(DownloadName, StaysInsideTheFolderAndVisible) {
  EXPECT_EQ(shell::gtk::safe_download_name(GetParam().suggested), GetParam().saved);
}

// The "Bericht" literals are split because the b and e of "ber" are hex digits and would be read
// into the \xbc escape. In the long name, é takes bytes 200 and 201; it is dropped whole, leaving
// 199 letters rather than half a character. An invalid byte ends the name there, extension
// included.
INSTANTIATE_TEST_SUITE_P(
    Suggestions, DownloadName,
    testing::Values(NameCase{"Plain", "report.pdf", "report.pdf"},
                    NameCase{"PathSegmentsDropped", "../../.ssh/authorized_keys",
                             "authorized_keys"},
                    NameCase{"BackslashPath", "..\\..\\evil.exe", "evil.exe"},
                    NameCase{"HiddenMadeVisible", ".bashrc", "bashrc"},
                    NameCase{"DotsOnly", "..", "download"}, NameCase{"Empty", "", "download"},
                    NameCase{"ControlCharactersRemoved", "a\nb\tc\x7f.txt", "abc.txt"},
                    NameCase{"TrailingDotsAndSpaces", "notes. . ", "notes"},
                    NameCase{"Unicode",
                             "Bericht \xc3\xbc"
                             "ber.txt",
                             "Bericht \xc3\xbc"
                             "ber.txt"},
                    NameCase{"InvalidUtf8Cut", "ok\xff\xfe.txt", "ok"},
                    NameCase{"LongNameCutOnACharacter", std::string(199, 'a') + "\xc3\xa9xyz",
                             std::string(199, 'a')}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(DownloadName, NumberedCandidatesKeepTheExtension) {
  using shell::gtk::numbered_name;
  // Number 0 means the name unchanged; higher numbers go before the last dot only, or at the end
  // when there is none.
  EXPECT_EQ(numbered_name("report.bin", 0), "report.bin");
  EXPECT_EQ(numbered_name("report.bin", 2), "report (2).bin");
  EXPECT_EQ(numbered_name("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(numbered_name("README", 1), "README (1)");
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // caller goes on.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(DownloadMove, NeverReplacesAFileThatExists) {
  TempDir dir("downloads");
  const fs::path folder = dir.path();
  write(folder / "report.bin", "old");
  write(folder / "report (1).bin", "older");
  write(folder / ".download-1.part", "new");

  // Numbers 0 and 1 are taken by the files above, so 2 is the first free one.
  const auto saved =
      shell::gtk::move_to_free_name(folder / ".download-1.part", folder, "report.bin");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, folder / "report (2).bin");
  EXPECT_EQ(read(*saved), "new");
  EXPECT_EQ(read(folder / "report.bin"), "old");
  EXPECT_EQ(read(folder / "report (1).bin"), "older");
  EXPECT_FALSE(fs::exists(folder / ".download-1.part"));
}

TEST(DownloadMove, AFolderThatRefusesLeavesNoTemporaryFile) {
  TempDir dir("downloads");
  write(dir.path() / ".download-2.part", "data");
  // The folder "missing" is never created, so no numbered name can succeed; the source file must
  // be gone even then.
  const auto saved = shell::gtk::move_to_free_name(dir.path() / ".download-2.part",
                                                   dir.path() / "missing", "report.bin");
  EXPECT_FALSE(saved.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / ".download-2.part"));
}

}  // namespace
