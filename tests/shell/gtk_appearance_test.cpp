/*
 * Checks how a color-scheme setting held in a GVariant becomes a ColorScheme, and how that scheme
 * and a boolean fallback together decide on dark. Table rows are parsed from GVariant text, so the
 * portal itself is not asked.
 */
#include <gtest/gtest.h>

#include <optional>

#include "appearance.hpp"

namespace {

using shell::gtk::ColorScheme;

struct SchemeCase {
  const char* name;
  const char* text;  // a GVariant in its text form
  // An empty optional marks a value that must be refused; no_preference is a valid answer, given
  // for 0.
  std::optional<ColorScheme> scheme;
};

class ColorSchemeOf : public testing::TestWithParam<SchemeCase> {};

TEST_P(ColorSchemeOf, ReadsThePortalsValue) {
  GVariant* value = g_variant_parse(nullptr, GetParam().text, nullptr, nullptr, nullptr);
  ASSERT_NE(value, nullptr) << GetParam().text;
  g_variant_ref_sink(value);
  EXPECT_EQ(shell::gtk::color_scheme_of(value), GetParam().scheme);
  g_variant_unref(value);
}

// The type counts as much as the number: uint32 1 is dark, int32 1 is refused. One or two variant
// wrappers are opened, but five are too many.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorSchemeOf,
    testing::Values(SchemeCase{"Dark", "uint32 1", ColorScheme::dark},
                    SchemeCase{"Light", "uint32 2", ColorScheme::light},
                    SchemeCase{"NoPreference", "uint32 0", ColorScheme::no_preference},
                    // The portal's Read answers the value inside one more variant.
                    SchemeCase{"ReadAnswer", "<<uint32 1>>", ColorScheme::dark},
                    SchemeCase{"SignalValue", "<uint32 2>", ColorScheme::light},
                    SchemeCase{"UnknownValue", "uint32 3", std::nullopt},
                    SchemeCase{"SignedInteger", "int32 1", std::nullopt},
                    SchemeCase{"Text", "<'dark'>", std::nullopt},
                    SchemeCase{"TooDeep", "<<<<<uint32 1>>>>>", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrefersDark, SchemeDecidesUnlessThereIsNoPreference) {
  using shell::gtk::prefers_dark;
  // The first two checks pair each scheme with the opposite fallback, so returning the fallback
  // alone would fail them.
  EXPECT_TRUE(prefers_dark(ColorScheme::dark, false));
  EXPECT_FALSE(prefers_dark(ColorScheme::light, true));
  EXPECT_TRUE(prefers_dark(ColorScheme::no_preference, true));
  EXPECT_FALSE(prefers_dark(ColorScheme::no_preference, false));
}

}  // namespace
