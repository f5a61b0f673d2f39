// How names, which are arbitrary bytes, are written into JSON and into the
// line-oriented outputs.
#include "report/TextEscape.h"

#include <gtest/gtest.h>

#include <string>

using densora::report::JsonString;

TEST(CliText, JsonStringEscapesAndReplacesInvalidUtf8)
{
    EXPECT_EQ(JsonString("plain"), "\"plain\"");
    EXPECT_EQ(JsonString("q\"b\\n\nt\tc\x01"), "\"q\\\"b\\\\n\\nt\\tc\\u0001\"");
    EXPECT_EQ(JsonString("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\""); // valid UTF-8 stays
    EXPECT_EQ(JsonString("\xf0\x9f\x98\x80"), "\"\xf0\x9f\x98\x80\"");     // four bytes
    EXPECT_EQ(JsonString("a\xff"
                         "b"),
              "\"a\\ufffdb\"");                   // stray byte
    EXPECT_EQ(JsonString("\xc3"), "\"\\ufffd\""); // cut short
    EXPECT_EQ(JsonString("\xe2\x82"
                         "x"),
              "\"\\ufffdx\"");                                                     // one U+FFFD per maximal subpart
    EXPECT_EQ(JsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");                       // overlong
    EXPECT_EQ(JsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");            // surrogate
    EXPECT_EQ(JsonString("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\""); // past U+10FFFF
}

TEST(CliText, EscapeFieldKeepsOneLinePerRowAndIsReversible)
{
    EXPECT_EQ(densora::report::EscapeField("a\tb\nc\rd\\e\x7f"), "a\\tb\\nc\\rd\\\\e\\x7f");
    EXPECT_EQ(densora::report::EscapeField("bad\xff"), "bad\xff");
    // Control characters past ASCII, as UTF-8, would steer a terminal too
    // (U+009B starts a command sequence); letters next to them stay as they are.
    const std::pair<const char*, const char*> c1[] = {
        {"x\xc2\x9b"
         "2Jy",
         "x\\xc2\\x9b2Jy"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"\xc2\xa0\xc2\xbc", "\xc2\xa0\xc2\xbc"}, // U+00A0, U+00BC: printable
        {"\xc3\x9b", "\xc3\x9b"},                 // U+00DB
        {"end\xc2", "end\xc2"},                   // cut short: passes as bytes
    };
    for (const auto& [in, out] : c1)
        EXPECT_EQ(densora::report::EscapeField(in), out) << in;
    EXPECT_EQ(densora::report::DisplayWidth("gr\xc3\xbc\xc3\x9f"), 4u);
    EXPECT_EQ(densora::report::DisplayWidth("a\xff"), 2u);
}
