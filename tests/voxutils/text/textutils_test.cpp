#include "voxutils/text/TextUtils.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

struct BeforeCharCase {
    std::string text;
    char ch;
    std::string expected;
};

class TextBeforeCharTest : public ::testing::TestWithParam<BeforeCharCase> {};

TEST_P(TextBeforeCharTest, CutsAtFirstOccurrence)
{
    const auto& c = GetParam();
    EXPECT_EQ(TextBeforeChar(c.text, c.ch), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TextBeforeCharTest,
                         ::testing::Values(BeforeCharCase{"", '\0', ""},
                                           BeforeCharCase{"12 KB", '\0', "12 KB"},           // no NUL: whole text
                                           BeforeCharCase{"12 KB\0garbage"s, '\0', "12 KB"}, // embedded NUL cuts
                                           BeforeCharCase{"\0rest"s, '\0', ""},              // NUL first: empty
                                           BeforeCharCase{"a\0b\0c"s, '\0', "a"},            // only the first counts
                                           BeforeCharCase{"name.tar.gz", '.', "name"},
                                           BeforeCharCase{"name.", '.', "name"},
                                           BeforeCharCase{"plain", 'x', "plain"}));

TEST(TextBeforeCharWide, CutsAtFirstNul)
{
    EXPECT_EQ(TextBeforeChar(u"25 %\0junk"s, u'\0'), u"25 %");
    EXPECT_EQ(TextBeforeChar(u"Größe", u'\0'), u"Größe");
    EXPECT_EQ(TextBeforeChar(u"", u'\0'), u"");
    EXPECT_EQ(TextBeforeChar(u"a\u00e9b", u'\u00e9'), u"a");
}

} // namespace
