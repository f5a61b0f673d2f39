// Path rules, file patterns, error texts and links.
#include "shell/ShellPaths.h"

#include "ShellTestEnv.h"

#include <cerrno>
#include <clocale>

using namespace densora::shell;

// The drive part is a letter with its colon, its case kept, or the first two names of a network
// path. The separator after it is left off, so "\\server\share\" and "\\server\share\dir\file"
// both give "\\server\share". A server without a share comes back whole, and a path with neither
// form gives an empty string.
TEST(WindowsPathRules, DrivePart)
{
    const std::pair<const char*, const char*> cases[] = {
        {"C:", "C:"},
        {"C:\\", "C:"},
        {"C:\\Windows\\System32", "C:"},
        {"c:x", "c:"},
        {"\\\\server\\share\\dir\\file", "\\\\server\\share"},
        {"\\\\server\\share\\", "\\\\server\\share"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"\\\\server", "\\\\server"},
        {"\\single", ""},
        {"relative\\dir", ""},
        {"x", ""},
        {"", ""},
    };
    for (const auto& [path, drive] : cases)
        EXPECT_EQ(winpath::DrivePart(path), drive) << path;
}

TEST(WindowsPathRules, IsDriveRoot)
{
    // A root is a drive part with nothing after it but an optional closing backslash, so
    // "\\srv\share\" counts and "\\srv\share\dir\" does not.
    for (const char* root : {"C:", "C:\\", "\\\\srv\\share", "\\\\srv\\share\\"})
        EXPECT_TRUE(winpath::IsDriveRoot(root)) << root;
    for (const char* other : {"C:\\x", "x", "", "C:\\Windows", "\\\\srv\\share\\dir", "\\\\srv\\share\\dir\\"})
        EXPECT_FALSE(winpath::IsDriveRoot(other)) << other;
    // Only the backslash separates there.
    EXPECT_FALSE(winpath::IsDriveRoot("C:/"));
}

TEST(PosixPathRules, SlashIsTheOneRoot)
{
    EXPECT_TRUE(IsDriveRoot("/"));
    // A backslash is part of a name here, so a folder named "\" is no root.
    for (const char* other : {"", "/x", "/x/", "/data/sub/", "x", "C:", "C:\\", "\\", "x\\"})
        EXPECT_FALSE(IsDriveRoot(other)) << other;
    // Without the winpath qualifier no path here has a drive part, not even one that starts with a
    // letter and a colon.
    EXPECT_EQ(DrivePart("/data/sub"), "");
    EXPECT_EQ(DrivePart("C:\\x"), "");
}

TEST(MatchesFileSpec, StarDotStarWantsADot)
{
    // The dot in the pattern is an ordinary character that must be present. ".hidden" still
    // matches, because the first star may stand for nothing.
    EXPECT_FALSE(MatchesFileSpec("README", "*.*"));
    EXPECT_TRUE(MatchesFileSpec("a.b", "*.*"));
    EXPECT_TRUE(MatchesFileSpec(".hidden", "*.*"));
}

TEST(MatchesFileSpec, WildcardsWithoutRegardToCase)
{
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // A star takes any run, even an empty one, while a question mark takes exactly one character.
    // The pattern must use up the whole name: in "acb" against "a*b*c" nothing is left after the b
    // to meet the c. An empty pattern therefore does not match "file".
    const Case cases[] = {
        {"report.TXT", "*.txt", true},
        {"report.txt", "*.TXT", true},
        {"report.txt.bak", "*.txt", false},
        {"a", "?", true},
        {"ab", "?", false},
        {"", "*", true},
        {"abc", "a*c", true},
        {"abbbc", "a*b*c", true},
        {"acb", "a*b*c", false},
        {"file", "*", true},
        {"file", "", false},
        {"file.doc", "*.txt", false},
        {"x.tar.gz", "*.gz", true},
        {"aXb", "a?b", true},
        {"README", "readme", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesFileSpec(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
}

TEST(MatchesFileSpec, UnicodeNamesUnderAUtf8Locale)
{
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = old ? old : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_TRUE(MatchesFileSpec("\xC3\x84rger.txt", "\xC3\xA4*")); // Ä against ä
    EXPECT_TRUE(MatchesFileSpec("\xC3\xA4", "?"));                 // one character, two bytes
    // Bytes that do not decode still match themselves, and only themselves.
    EXPECT_TRUE(MatchesFileSpec("bad\xFF.txt", "bad\xFF*"));
    EXPECT_FALSE(MatchesFileSpec("bad\xFE.txt", "bad\xFF*"));
    EXPECT_TRUE(MatchesFileSpec("bad\xFF.txt", "bad?.txt"));
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(SystemErrorText, TheSystemsTextOrNothing)
{
    const char* old = std::setlocale(LC_MESSAGES, nullptr);
    const std::string saved = old ? old : "C";
    // System messages follow the locale's language, so it is fixed before comparing with English
    // text.
    std::setlocale(LC_MESSAGES, "C");
    EXPECT_EQ(SystemErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
    EXPECT_EQ(SystemErrorText(ENOTDIR), "Not a directory");
    // Numbers without a message give an empty string, not a phrase such as "Unknown error".
    EXPECT_EQ(SystemErrorText(987654), "");
    EXPECT_EQ(SystemErrorText(-5), "");
    std::setlocale(LC_MESSAGES, saved.c_str());
}

TEST(StrRetToString, OffsetsAreCheckedAgainstTheList)
{
    const std::vector<std::string_view> items = {"Fname"};
    UniqueIdList list = UniqueIdList::FromItems(items);
    StrRet text;
    text.text = "shown";
    EXPECT_EQ(StrRetToString(list.get(), text), "shown");
    StrRet inside;
    inside.kind = StrRet::Kind::Offset;
    // Offsets count from the start of the list, where two bytes precede the item's text: F is at
    // 2, so 3 with length 4 covers "name".
    inside.offset = 3;
    inside.length = 4;
    EXPECT_EQ(StrRetToString(list.get(), inside), "name");
    StrRet past = inside;
    past.length = 5; // would read into the terminator
    EXPECT_EQ(StrRetToString(list.get(), past), "");
    past.offset = 1000;
    past.length = 1;
    EXPECT_EQ(StrRetToString(list.get(), past), "");
    EXPECT_EQ(StrRetToString(nullptr, inside), "");
}

class LinkTest : public shelltest::ShellEnvTest {};

TEST_F(LinkTest, ASymbolicLinkStandsForAShellLink)
{
    MakeDir(root_ + "/target/dir");
    ASSERT_EQ(::symlink((root_ + "/target").c_str(), (root_ + "/absolute").c_str()), 0);
    // A relative target is read from the folder that holds the link, so this one resolves to
    // root_/target/dir whatever the current directory is.
    ASSERT_EQ(::symlink("target/dir", (root_ + "/relative").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root_ + "/dangling").c_str()), 0);
    EXPECT_EQ(ResolveShellLink(root_ + "/absolute"), root_ + "/target");
    // The system follows a link whose path ends in a slash, so the slash must go before the link
    // itself can be read.
    EXPECT_EQ(ResolveShellLink(root_ + "/absolute/"), root_ + "/target");
    EXPECT_EQ(ResolveShellLink(root_ + "/relative"), root_ + "/target/dir");
    // The target need not exist; an empty result means that the path is not a link.
    EXPECT_EQ(ResolveShellLink(root_ + "/dangling"), root_ + "/nowhere");
    EXPECT_EQ(ResolveShellLink(root_ + "/target"), "");
    EXPECT_EQ(ResolveShellLink(root_ + "/missing"), "");
    EXPECT_EQ(ResolveShellLink(""), "");
    // A NUL ends no name: the path with it names nothing, not the link
    // before it.
    EXPECT_EQ(ResolveShellLink(root_ + "/absolute" + std::string(1, '\0') + "x"), "");
}

TEST_F(LinkTest, ObjectExists)
{
    MakeDir(root_ + "/dir");
    MakeFile(root_ + "/file");
    ASSERT_EQ(::symlink("nowhere", (root_ + "/dangling").c_str()), 0);
    EXPECT_TRUE(ObjectExists("/"));
    EXPECT_TRUE(ObjectExists(root_ + "/dir"));
    EXPECT_TRUE(ObjectExists(root_ + "/dir/"));
    EXPECT_TRUE(ObjectExists(root_ + "/file"));
    EXPECT_TRUE(ObjectExists(root_ + "/dangling"));
    EXPECT_FALSE(ObjectExists(root_ + "/missing"));
    EXPECT_FALSE(ObjectExists(""));
    for (const std::string& withNul :
         {root_ + "/file" + std::string(1, '\0'), root_ + std::string(1, '\0') + "/x", "/" + std::string(1, '\0')})
        EXPECT_FALSE(ObjectExists(withNul)) << withNul.size();

    // A file named "\" is a file like any other, not a root to list.
    MakeFile(root_ + "/\\");
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    const bool found = ObjectExists("\\");
    const bool foundMissing = ObjectExists("x\\");
    EXPECT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    EXPECT_TRUE(found);
    EXPECT_FALSE(foundMissing);
}
