// The Linux shell namespace on fixture trees in a temporary home.
#include "shell/Namespace.h"
#include "IdListBytes.h"
#include "shell/ShellPaths.h"
#include "shell/ShellState.h"
#include "shell/XdgDirs.h"

#include "ShellTestEnv.h"

#include <cerrno>
#include <set>
#include <vector>

using namespace densora::shell;

namespace {

using densora::shell::test::Bytes;
using densora::shell::test::BytesOf;

std::string ItemName(const ItemIdList* item)
{
    // The first data byte is the kind and the rest is the name, so the item "Fsub" gives "sub".
    // The empty check is needed because begin() + 1 would step past the end of an item without
    // data.
    const auto data = IDListItemData(item);
    return data.empty() ? std::string() : std::string(data.begin() + 1, data.end());
}

char ItemKindOf(const ItemIdList* item)
{
    // An item without data has no kind byte to read and gives 0, which matches none of the letters
    // the tests look for.
    const auto data = IDListItemData(item);
    return data.empty() ? 0 : static_cast<char>(data[0]);
}

// Holds copies, so an entry stays valid after the item it was read from is replaced by the next
// one.
struct Listed {
    std::string name; // the item's exact bytes
    char kind;
};

// The default flags let folders, files and hidden entries through. A test that wants fewer passes
// its own SHCONTF flags.
std::vector<Listed> ListAll(const ShellFolder& folder, std::uint32_t flags = 0xE0)
{
    std::unique_ptr<IdEnumerator> e;
    EXPECT_EQ(folder.EnumObjects(0, flags, e), kShellOk);
    std::vector<Listed> out;
    // The EXPECT above does not stop the helper, so a failed enumeration must leave here before
    // the null enumerator is used.
    if (!e)
        return out;
    UniqueIdList item;
    // Next puts a new list into item on each round, and any result other than kShellOk ends the
    // loop. An enumerated item is a list of length one, relative to the folder.
    while (e->Next(item) == kShellOk) {
        EXPECT_EQ(GetIDListCount(item.get()), 1u);
        out.push_back({ItemName(item.get()), ItemKindOf(item.get())});
    }
    return out;
}

std::set<std::string> Names(const std::vector<Listed>& listed)
{
    // A directory is read in no fixed order, so the tests compare sets. A set merges equal names;
    // where the number of entries matters, check the size of the vector instead.
    std::set<std::string> names;
    for (const Listed& l : listed)
        names.insert(l.name);
    return names;
}

ShellFolderRef Bind(const std::string& path)
{
    // The path is parsed from the desktop, which gives an absolute list, so it has to be bound
    // from the desktop too. A list parsed by another folder would be relative and would not fit
    // here.
    UniqueIdList list = GetIDListFromPath(nullptr, path);
    EXPECT_TRUE(list) << path;
    ShellFolderRef folder;
    EXPECT_EQ(DesktopFolder()->BindToObject(list.get(), folder), kShellOk) << path;
    return folder;
}

class NamespaceTest : public shelltest::ShellEnvTest {
protected:
    void SetUp() override
    {
        // The base class has to run first, because data_ is built from root_.
        ShellEnvTest::SetUp();
        data_ = root_ + "/data";
        // The nested path also brings data_ and sub into being; the files below rely on them.
        MakeDir(data_ + "/sub/deeper");
        MakeDir(data_ + "/.hidden");
        MakeFile(data_ + "/file.txt");
        MakeFile(data_ + "/sub/inner.doc");
        // The target is relative and is resolved from the directory of the link, so link leads to
        // data_/sub wherever the temporary tree lies.
        ASSERT_EQ(::symlink("sub", (data_ + "/link").c_str()), 0);
    }
    std::string data_;
};

} // namespace

TEST_F(NamespaceTest, RootParsesToComputerThenRoot)
{
    UniqueIdList list = GetIDListFromPath(nullptr, "/");
    ASSERT_TRUE(list);
    // The computer is the single byte 'C', count 3. The root is 'R' and its name "/", count 4. An
    // absolute path begins with these two items.
    EXPECT_EQ(BytesOf(list.get()), (Bytes{3, 0, 'C', 4, 0, 'R', '/', 0, 0}));
    EXPECT_EQ(GetPathFromIDList(list.get()), "/");
}

TEST_F(NamespaceTest, AbsolutePathsRoundTripThroughLists)
{
    // The link is part of the set because its path must come back as written, not resolved to sub.
    for (const std::string& path : {data_, data_ + "/sub/deeper", data_ + "/file.txt", data_ + "/link"}) {
        UniqueIdList list = GetIDListFromPath(nullptr, path);
        ASSERT_TRUE(list) << path;
        EXPECT_EQ(GetPathFromIDList(list.get()), path);
    }
    // Redundant separators, "." and ".." are read the way the path reads.
    UniqueIdList odd = GetIDListFromPath(nullptr, data_ + "//sub/./deeper/../");
    ASSERT_TRUE(odd);
    // The doubled and the final separator and "." drop out, and "deeper/.." cancels, which leaves
    // data_/sub.
    EXPECT_EQ(GetPathFromIDList(odd.get()), data_ + "/sub");
}

TEST_F(NamespaceTest, EmptyNameGivesTheComputer)
{
    UniqueIdList list = GetIDListFromPath(nullptr, "");
    ASSERT_TRUE(list);
    // The computer stands alone, without the root item, and has no path of its own; that is why
    // the path below is empty while "/" for the root is not.
    EXPECT_EQ(BytesOf(list.get()), (Bytes{3, 0, 'C', 0, 0}));
    EXPECT_EQ(GetPathFromIDList(list.get()), "");
    EXPECT_EQ(SpecialFolderOfIDList(list.get()), SF_DRIVES);
    // Whatever the folder.
    ShellFolderRef folder = Bind(data_);
    // The result is the same absolute list even when asked of a folder that otherwise parses names
    // relative to itself.
    UniqueIdList again = GetIDListFromPath(folder.get(), "");
    EXPECT_EQ(BytesOf(again.get()), BytesOf(list.get()));
}

TEST_F(NamespaceTest, MissingNameIsAbsentWithTheErrorNoted)
{
    // Clearing the noted error first makes sure that ENOENT comes from the next call.
    SetLastShellError(kShellOk);
    EXPECT_FALSE(GetIDListFromPath(nullptr, data_ + "/nothing"));
    EXPECT_EQ(GetLastShellError(), ENOENT);
    ShellFolderRef folder = Bind(data_);
    EXPECT_FALSE(GetIDListFromPath(folder.get(), "nothing"));
    EXPECT_EQ(GetLastShellError(), ENOENT);
    // Absolute names belong to the desktop and the computer.
    EXPECT_FALSE(GetIDListFromPath(folder.get(), "/etc"));
    EXPECT_EQ(GetLastShellError(), EINVAL);
    // A relative name may not climb out of its folder.
    EXPECT_FALSE(GetIDListFromPath(folder.get(), "../data"));
}

TEST_F(NamespaceTest, RelativeParseInAFolderGivesRelativeItems)
{
    ShellFolderRef folder = Bind(data_);
    UniqueIdList list = GetIDListFromPath(folder.get(), "sub/inner.doc");
    ASSERT_TRUE(list);
    EXPECT_EQ(BytesOf(list.get()),
              (Bytes{6, 0, 'F', 's', 'u', 'b', 12, 0, 'F', 'i', 'n', 'n', 'e', 'r', '.', 'd', 'o', 'c', 0, 0}));
}

TEST_F(NamespaceTest, ExactNameOfADeeperObjectIsReadFromItsWholeList)
{
    ShellFolderRef folder = Bind(data_);
    UniqueIdList list = GetIDListFromPath(folder.get(), "sub/inner.doc");
    ASSERT_TRUE(list);
    StrRet name;
    // The list has two items below the folder. The name has to come from the last one; reading
    // just the first would give "sub".
    ASSERT_EQ(folder->GetDisplayNameOf(list.get(), SHGDN_FORPARSING | SHGDN_INFOLDER, name), kShellOk);
    EXPECT_EQ(StrRetToString(list.get(), name), "inner.doc");
}

TEST_F(NamespaceTest, EnumerationListsEveryEntryAsAnItem)
{
    ShellFolderRef folder = Bind(data_);
    const auto all = ListAll(*folder);
    // "." and ".." are not entries, and the link is listed under its own name.
    EXPECT_EQ(Names(all), (std::set<std::string>{"sub", ".hidden", "file.txt", "link"}));
    for (const Listed& l : all)
        EXPECT_EQ(l.kind, 'F');
    // The link counts as a folder because its target is one, so it shows up here and is missing
    // from the files below.
    EXPECT_EQ(Names(ListAll(*folder, SHCONTF_FOLDERS | SHCONTF_INCLUDEHIDDEN)),
              (std::set<std::string>{"sub", ".hidden", "link"}));
    EXPECT_EQ(Names(ListAll(*folder, SHCONTF_NONFOLDERS)), (std::set<std::string>{"file.txt"}));
    // Without SHCONTF_INCLUDEHIDDEN the dot folder is left out, although it is a folder and
    // folders were asked for.
    EXPECT_EQ(Names(ListAll(*folder, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS)),
              (std::set<std::string>{"sub", "file.txt", "link"}));
}

TEST_F(NamespaceTest, DesktopHoldsComputerHomeTrashAndTheDesktopFolder)
{
    MakeDir(home_ + "/Desktop/project");
    MakeFile(home_ + "/Desktop/note.txt");
    const auto all = ListAll(*DesktopFolder());
    // Three virtual items and two entries; ASSERT because the indexes and begin() + 3 below need
    // at least that many.
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0].kind, 'C');
    EXPECT_EQ(all[1].kind, 'H');
    EXPECT_EQ(all[2].kind, 'T');
    // The virtual items come first in a fixed order and are checked by position. What follows
    // comes from the directory and is compared as a set.
    EXPECT_EQ(Names({all.begin() + 3, all.end()}), (std::set<std::string>{"project", "note.txt"}));

    // A desktop entry's path lies in the desktop folder, and the desktop's
    // own path is that folder.
    UniqueIdList entry = GetIDListFromPath(nullptr, "project");
    ASSERT_TRUE(entry);
    EXPECT_EQ(GetIDListCount(entry.get()), 1u);
    EXPECT_EQ(GetPathFromIDList(entry.get()), home_ + "/Desktop/project");
    EXPECT_EQ(GetPathFromIDList(DesktopIDList()), home_ + "/Desktop");

    // The home item is its kind byte alone. Its path comes from the environment, not from bytes in
    // the list.
    UniqueIdList home = UniqueIdList::FromItems(std::vector<std::string_view>{"H"});
    EXPECT_EQ(GetPathFromIDList(home.get()), home_);
}

TEST_F(NamespaceTest, DesktopEntriesFollowAChangedDesktopSettingAtTheNextCall)
{
    MakeDir(home_ + "/Desktop/project");
    MakeDir(home_ + "/Schreibtisch/project");
    // The list is made once and holds just the name "project". Where the desktop folder lies is
    // not stored in it, so the same list can lead to two paths below.
    const UniqueIdList entry = UniqueIdList::FromItems(std::vector<std::string_view>{"Fproject"});
    ASSERT_TRUE(entry);
    EXPECT_EQ(GetPathFromIDList(entry.get()), home_ + "/Desktop/project");
    EXPECT_EQ(GetPathFromIDList(DesktopIDList()), home_ + "/Desktop");

    // Nothing is refreshed or rebound between this write and the next call; the path must follow
    // the setting by itself.
    WriteUserDirs("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(GetPathFromIDList(entry.get()), home_ + "/Schreibtisch/project");
    EXPECT_EQ(GetPathFromIDList(DesktopIDList()), home_ + "/Schreibtisch");
    // Lists that start elsewhere do not move with it.
    UniqueIdList home = UniqueIdList::FromItems(std::vector<std::string_view>{"H", "Fproject"});
    EXPECT_EQ(GetPathFromIDList(home.get()), home_ + "/project");
    UniqueIdList plain = GetIDListFromPath(nullptr, data_);
    EXPECT_EQ(GetPathFromIDList(plain.get()), data_);
}

TEST_F(NamespaceTest, DesktopWithoutItsFolderStillHasItsVirtualItems)
{
    // No desktop folder was made in this test, so its entries are missing, but the enumeration
    // still succeeds with the computer, the home and the trash.
    const auto all = ListAll(*DesktopFolder());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind, 'C');
}

TEST_F(NamespaceTest, NamesThatAreNotUtf8KeepTheirBytes)
{
    // The bytes 0xFF and 0xFE never occur in UTF-8, and 0x80 continues a sequence that was never
    // begun, so three bytes of this name do not decode.
    const std::string odd = "bad\xff\xfe name\x80";
    MakeDir(data_ + "/" + odd);
    MakeFile(data_ + "/" + odd + "/in\xe9.txt");

    ShellFolderRef folder = Bind(data_);
    UniqueIdList found;
    std::unique_ptr<IdEnumerator> e;
    ASSERT_EQ(folder->EnumObjects(0, 0xE0, e), kShellOk);
    for (UniqueIdList item; e->Next(item) == kShellOk;) {
        // The loop goes on after the move; the next call of Next fills item again, so the emptied
        // owner does no harm.
        if (ItemName(item.get()) == odd)
            found = std::move(item);
    }
    ASSERT_TRUE(found) << "the odd name was not listed with its bytes";

    // list → path
    UniqueIdList folderList = GetIDListFromPath(nullptr, data_);
    // The enumerated item is relative to data_, so it needs the list of that folder in front
    // before it can be turned into a path from the desktop.
    UniqueIdList absolute(CombineIDLists(folderList.get(), found.get()));
    EXPECT_EQ(GetPathFromIDList(absolute.get()), data_ + "/" + odd);

    // path → list: the same object
    UniqueIdList parsed = GetIDListFromPath(nullptr, data_ + "/" + odd);
    ASSERT_TRUE(parsed);
    // 0 means the same object. Parsing the path and enumerating the folder must agree on the item,
    // or a listed entry could not be found again by its path.
    EXPECT_EQ(DesktopFolder()->CompareIDs(0, parsed.get(), absolute.get()), 0);

    // The parsing name is exact, the display name readable.
    StrRet name;
    ASSERT_EQ(folder->GetDisplayNameOf(found.get(), SHGDN_FORPARSING | SHGDN_INFOLDER, name), kShellOk);
    EXPECT_EQ(StrRetToString(found.get(), name), odd);
    ASSERT_EQ(folder->GetDisplayNameOf(found.get(), SHGDN_NORMAL, name), kShellOk);
    // Each of the three bytes becomes one U+FFFD, written EF BF BD in UTF-8. Such a name no longer
    // tells which file it was, so it must not be used to open one.
    EXPECT_EQ(StrRetToString(found.get(), name), "bad\xEF\xBF\xBD\xEF\xBF\xBD name\xEF\xBF\xBD");
    // Without SHGDN_INFOLDER the parsing name is the whole path, still with the exact bytes.
    ASSERT_EQ(folder->GetDisplayNameOf(found.get(), SHGDN_FORPARSING, name), kShellOk);
    EXPECT_EQ(StrRetToString(found.get(), name), data_ + "/" + odd);

    // Binding and listing below it work on the bytes too.
    ShellFolderRef inner;
    ASSERT_EQ(folder->BindToObject(found.get(), inner), kShellOk);
    EXPECT_EQ(Names(ListAll(*inner)), (std::set<std::string>{"in\xe9.txt"}));

    FindData data;
    ASSERT_EQ(folder->GetFindData(found.get(), data), kShellOk);
    EXPECT_EQ(data.fileName, odd);
    EXPECT_TRUE(data.isDirectory);
}

TEST_F(NamespaceTest, BindRefusesFilesAndVanishedFolders)
{
    ShellFolderRef folder = Bind(data_);
    UniqueIdList file = GetIDListFromPath(folder.get(), "file.txt");
    ShellFolderRef result;
    // The file exists but cannot be a folder, hence ENOTDIR; the folder that has vanished gives
    // ENOENT below.
    EXPECT_EQ(folder->BindToObject(file.get(), result), ENOTDIR);
    EXPECT_FALSE(result);

    UniqueIdList sub = GetIDListFromPath(nullptr, data_ + "/sub/deeper");
    ASSERT_TRUE(sub);
    // The list was made while the folder existed. Binding has to look at the file system again and
    // not rely on that earlier parse.
    ASSERT_EQ(::rmdir((data_ + "/sub/deeper").c_str()), 0);
    EXPECT_EQ(DesktopFolder()->BindToObject(sub.get(), result), ENOENT);

    // A link to a folder binds to the folder.
    UniqueIdList link = GetIDListFromPath(folder.get(), "link");
    ASSERT_EQ(folder->BindToObject(link.get(), result), kShellOk);
    // The contents are those of sub. "deeper" was removed above, so inner.doc is the only entry
    // left.
    EXPECT_EQ(Names(ListAll(*result)), (std::set<std::string>{"inner.doc"}));

    // The empty list is no child.
    EXPECT_EQ(folder->BindToObject(DesktopIDList(), result), EINVAL);
}

TEST_F(NamespaceTest, AttributesFollowTheObject)
{
    ShellFolderRef folder = Bind(data_);
    auto attributes = [&](const char* name) {
        UniqueIdList item = GetIDListFromPath(folder.get(), name);
        // The argument works both ways: it goes in as the bits asked for and comes back as those
        // that hold. Starting with each bit set asks for everything.
        std::uint32_t bits = 0xFFFFFFFF;
        EXPECT_EQ(folder->GetAttributesOf(item.get(), bits), kShellOk);
        return bits;
    };
    EXPECT_EQ(attributes("sub"), SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR);
    EXPECT_EQ(attributes("file.txt"), SFGAO_FILESYSTEM);
    // A link carries the attributes of the folder it leads to, and SFGAO_LINK on top.
    EXPECT_EQ(attributes("link"), SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR | SFGAO_LINK);
    EXPECT_EQ(attributes(".hidden"), SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR | SFGAO_HIDDEN);

    // Only the bits asked for come back.
    UniqueIdList sub = GetIDListFromPath(folder.get(), "sub");
    // The folder has two more attributes, as checked above. They must stay out because they were
    // not asked for.
    std::uint32_t masked = SFGAO_FOLDER;
    ASSERT_EQ(folder->GetAttributesOf(sub.get(), masked), kShellOk);
    EXPECT_EQ(masked, SFGAO_FOLDER);

    // A vanished object has none.
    UniqueIdList gone = GetIDListFromPath(folder.get(), "file.txt");
    ASSERT_EQ(::unlink((data_ + "/file.txt").c_str()), 0);
    std::uint32_t bits = 0xFFFFFFFF;
    // The item was parsed before the file was removed, so the call itself has to notice that the
    // object is gone.
    EXPECT_EQ(folder->GetAttributesOf(gone.get(), bits), ENOENT);

    // The computer is an ancestor of the file system without being part of
    // it; the trash is neither.
    UniqueIdList computer = GetSpecialFolderIDList(SF_DRIVES);
    bits = 0xFFFFFFFF;
    ASSERT_EQ(DesktopFolder()->GetAttributesOf(computer.get(), bits), kShellOk);
    // The mask limits the check to these three bits; what else the computer may report is left
    // open.
    EXPECT_EQ(bits & (SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR), SFGAO_FOLDER | SFGAO_FILESYSANCESTOR);
    UniqueIdList trash = GetSpecialFolderIDList(SF_BITBUCKET);
    // Asking for the three bits and getting one back shows that the trash is a folder outside the
    // file system, even though its entries have real paths.
    bits = SFGAO_FOLDER | SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR;
    ASSERT_EQ(DesktopFolder()->GetAttributesOf(trash.get(), bits), kShellOk);
    EXPECT_EQ(bits, SFGAO_FOLDER);
}

TEST_F(NamespaceTest, ComputerHoldsTheRootAlone)
{
    UniqueIdList computer = GetSpecialFolderIDList(SF_DRIVES);
    ShellFolderRef folder;
    ASSERT_EQ(DesktopFolder()->BindToObject(computer.get(), folder), kShellOk);
    const auto all = ListAll(*folder);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, 'R');
    // ItemName has cut off the kind byte 'R', which leaves the separator as the name.
    EXPECT_EQ(all[0].name, "/");
    // The computer parses absolute paths relative to itself.
    UniqueIdList etc = GetIDListFromPath(folder.get(), "/etc");
    ASSERT_TRUE(etc);
    // The list is relative to the computer, so it starts with the root item, not with 'C'. "Fetc"
    // has 4 bytes, count 6.
    EXPECT_EQ(BytesOf(etc.get()), (Bytes{4, 0, 'R', '/', 6, 0, 'F', 'e', 't', 'c', 0, 0}));
    // The computer takes absolute names; without the leading separator "etc" is refused even
    // though /etc can be parsed.
    EXPECT_FALSE(GetIDListFromPath(folder.get(), "etc"));
}

TEST_F(NamespaceTest, TrashListsItsFilesFolder)
{
    const std::string trash = home_ + "/.local/share/Trash/files";
    UniqueIdList list = GetSpecialFolderIDList(SF_BITBUCKET);
    ASSERT_TRUE(list);
    ShellFolderRef folder;
    ASSERT_EQ(DesktopFolder()->BindToObject(list.get(), folder), kShellOk);
    // The folder is bound while its directory does not exist. ListAll also expects kShellOk, so a
    // missing directory counts as empty and not as an error.
    EXPECT_TRUE(ListAll(*folder).empty()); // no trash folder yet: an empty trash

    MakeDir(trash);
    MakeFile(trash + "/old.txt");
    // The same folder object is used as before the directory was made, so its contents are read at
    // each enumeration and not kept from the binding.
    EXPECT_EQ(Names(ListAll(*folder)), (std::set<std::string>{"old.txt"}));
    // The trash as a whole has no path, since it is a virtual folder; an entry in it does, as the
    // next lines show.
    EXPECT_EQ(GetPathFromIDList(list.get()), "");
    UniqueIdList item = GetIDListFromPath(nullptr, "trash:///old.txt");
    ASSERT_TRUE(item);
    // One item for the trash and one for the entry. The path of that list is the real file in the
    // files folder.
    EXPECT_EQ(GetIDListCount(item.get()), 2u);
    EXPECT_EQ(GetPathFromIDList(item.get()), trash + "/old.txt");
    EXPECT_EQ(SpecialFolderOfIDList(list.get()), SF_BITBUCKET);
}

TEST_F(NamespaceTest, MalformedListsAreRefusedNotFollowed)
{
    const std::vector<Bytes> bad = {
        {4, 0, 'R', '/', 0, 0},                                      // the root without the computer
        {3, 0, 'C', 5, 0, 'F', 'a', 'b', 0, 0},                      // an entry straight under the computer
        {3, 0, 'C', 4, 0, 'R', '/', 6, 0, 'F', 'a', '/', 'b', 0, 0}, // a separator inside a name
        {3, 0, 'C', 4, 0, 'R', '/', 5, 0, 'F', '.', '.', 0, 0},      // ".."
        {3, 0, 'C', 4, 0, 'R', '/', 3, 0, 'F', 0, 0},                // an empty name
        {3, 0, 'Z', 0, 0},                                           // an unknown kind
        {2, 0, 0, 0},                                                // an item without a kind
        {3, 0, 'C', 3, 0, 'C', 0, 0},                                // the computer twice
    };
    for (const Bytes& b : bad) {
        UniqueIdList list = UniqueIdList::FromBytes(b);
        ASSERT_TRUE(list);
        ShellFolderRef folder;
        EXPECT_EQ(DesktopFolder()->BindToObject(list.get(), folder), EINVAL);
        EXPECT_EQ(GetPathFromIDList(list.get()), "");
        std::uint32_t bits = 0xFFFFFFFF;
        EXPECT_EQ(DesktopFolder()->GetAttributesOf(list.get(), bits), EINVAL);
    }
}

TEST_F(NamespaceTest, CompareIdsTellsObjectsApart)
{
    UniqueIdList a = GetIDListFromPath(nullptr, data_ + "/sub");
    // The final separator is no part of the name, so both spellings must give the same object.
    UniqueIdList b = GetIDListFromPath(nullptr, data_ + "/sub/");
    UniqueIdList c = GetIDListFromPath(nullptr, data_ + "/file.txt");
    const ShellFolder& desktop = *DesktopFolder();
    EXPECT_EQ(desktop.CompareIDs(0, a.get(), b.get()), 0);
    EXPECT_NE(desktop.CompareIDs(0, a.get(), c.get()), 0);
    // Swapping the arguments must turn the sign round, with the same size, so that sorting by this
    // order is consistent.
    EXPECT_EQ(desktop.CompareIDs(0, a.get(), c.get()), -desktop.CompareIDs(0, c.get(), a.get()));
    EXPECT_NE(desktop.CompareIDs(0, a.get(), DesktopIDList()), 0);
    EXPECT_EQ(desktop.CompareIDs(0, DesktopIDList(), DesktopIDList()), 0);
    // An absent list is not the desktop; the desktop is the empty list, which exists.
    EXPECT_NE(desktop.CompareIDs(0, nullptr, DesktopIDList()), 0);
    // An item without data is no end of its list: such a list is neither
    // the desktop nor the computer.
    UniqueIdList bare = UniqueIdList::FromBytes(Bytes{2, 0, 0, 0});
    UniqueIdList computerAndBare = UniqueIdList::FromBytes(Bytes{3, 0, 'C', 2, 0, 0, 0});
    UniqueIdList computer = GetSpecialFolderIDList(SF_DRIVES);
    ASSERT_TRUE(bare && computerAndBare && computer);
    // Checked in both directions, because the list that ends first may be on either side.
    EXPECT_NE(desktop.CompareIDs(0, bare.get(), DesktopIDList()), 0);
    EXPECT_NE(desktop.CompareIDs(0, DesktopIDList(), bare.get()), 0);
    EXPECT_NE(desktop.CompareIDs(0, computerAndBare.get(), computer.get()), 0);
    // SF_FILESYSTEMFOLDER is the answer for a list that is no special folder.
    EXPECT_EQ(SpecialFolderOfIDList(bare.get()), SF_FILESYSTEMFOLDER);
    EXPECT_EQ(SpecialFolderOfIDList(computerAndBare.get()), SF_FILESYSTEMFOLDER);
    // Names differ by case on this system.
    MakeDir(data_ + "/SUB");
    UniqueIdList upper = GetIDListFromPath(nullptr, data_ + "/SUB");
    EXPECT_NE(desktop.CompareIDs(0, a.get(), upper.get()), 0);
}

TEST_F(NamespaceTest, SpecialFoldersFollowTheUserDirs)
{
    MakeDir(home_ + "/Docs");
    MakeDir(home_ + "/Bilder");
    MakeDir(home_ + "/Schreibtisch");
    MakeDir(home_ + "/.local/share/applications");
    MakeDir(home_ + "/.local/share/fonts");
    MakeDir(home_ + "/.config/autostart");
    WriteUserDirs("# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                  "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                  "XDG_PICTURES_DIR=\"" +
                  home_ +
                  "/Bilder\"\n"
                  "XDG_TEMPLATES_DIR=\"$HOME/\"\n");
    const std::vector<std::pair<TVoxShellFolder, std::string>> mapped = {
        {SF_DESKTOPDIRECTORY, home_ + "/Schreibtisch"},
        {SF_PERSONAL, home_ + "/Docs"},
        {SF_MYPICTURES, home_ + "/Bilder"},
        {SF_APPDATA, home_ + "/.config"},
        {SF_LOCAL_APPDATA, home_ + "/.local/share"},
        {SF_FONTS, home_ + "/.local/share/fonts"},
        {SF_PROGRAMS, home_ + "/.local/share/applications"},
        {SF_STARTUP, home_ + "/.config/autostart"},
    };
    for (const auto& [folder, path] : mapped) {
        UniqueIdList list = GetSpecialFolderIDList(folder);
        ASSERT_TRUE(list) << SpecialFolderName(folder);
        EXPECT_EQ(GetPathFromIDList(list.get()), path) << SpecialFolderName(folder);
        EXPECT_EQ(SpecialFolderOfIDList(list.get()), folder) << SpecialFolderName(folder);
    }
    // Templates switched off (set to the home itself): none.
    EXPECT_FALSE(GetSpecialFolderIDList(SF_TEMPLATES));
    // A folder that Linux lacks.
    for (TVoxShellFolder lacking : {SF_CONTROLS, SF_NETHOOD, SF_NETWORK, SF_PRINTERS, SF_SENDTO, SF_FAVORITES,
                                    SF_COOKIES, SF_HISTORY, SF_INTERNET, SF_PROGRAM_FILES, SF_SYSTEM})
        EXPECT_FALSE(GetSpecialFolderIDList(lacking)) << SpecialFolderName(lacking);
    // The virtual ones.
    UniqueIdList desktop = GetSpecialFolderIDList(SF_DESKTOP);
    EXPECT_EQ(BytesOf(desktop.get()), (Bytes{0, 0}));
    EXPECT_EQ(SpecialFolderOfIDList(desktop.get()), SF_DESKTOP);
    UniqueIdList computer = GetSpecialFolderIDList(SF_FILESYSTEMFOLDER);
    EXPECT_EQ(SpecialFolderOfIDList(computer.get()), SF_DRIVES);
    // A plain folder, and the absent list.
    UniqueIdList plain = GetIDListFromPath(nullptr, data_);
    EXPECT_EQ(SpecialFolderOfIDList(plain.get()), SF_FILESYSTEMFOLDER);
    EXPECT_EQ(SpecialFolderOfIDList(nullptr), SF_FILESYSTEMFOLDER);
    EXPECT_FALSE(IsInNetwork(plain.get()));
}

TEST(SpecialFolders, ThirtySevenValuesInTheirFixedOrder)
{
    // The ordinals are stored, so the order is part of the interface; each
    // value from SF_BITBUCKET on carries the platform's CSIDL of its name.
    struct Row {
        TVoxShellFolder folder;
        const char* name;
        std::uint32_t csidl;
    };
    const Row rows[] = {
        {SF_FILESYSTEMFOLDER, "SF_FILESYSTEMFOLDER", 0x11},
        {SF_BITBUCKET, "SF_BITBUCKET", 0x0A},
        {SF_CONTROLS, "SF_CONTROLS", 0x03},
        {SF_DESKTOP, "SF_DESKTOP", 0x00},
        {SF_DESKTOPDIRECTORY, "SF_DESKTOPDIRECTORY", 0x10},
        {SF_DRIVES, "SF_DRIVES", 0x11},
        {SF_FONTS, "SF_FONTS", 0x14},
        {SF_NETHOOD, "SF_NETHOOD", 0x13},
        {SF_NETWORK, "SF_NETWORK", 0x12},
        {SF_PERSONAL, "SF_PERSONAL", 0x05},
        {SF_PRINTERS, "SF_PRINTERS", 0x04},
        {SF_PROGRAMS, "SF_PROGRAMS", 0x02},
        {SF_RECENT, "SF_RECENT", 0x08},
        {SF_SENDTO, "SF_SENDTO", 0x09},
        {SF_STARTMENU, "SF_STARTMENU", 0x0B},
        {SF_STARTUP, "SF_STARTUP", 0x07},
        {SF_TEMPLATES, "SF_TEMPLATES", 0x15},
        {SF_FAVORITES, "SF_FAVORITES", 0x06},
        {SF_COMMON_STARTMENU, "SF_COMMON_STARTMENU", 0x16},
        {SF_COMMON_STARTUP, "SF_COMMON_STARTUP", 0x18},
        {SF_COMMON_DESKTOPDIRECTORY, "SF_COMMON_DESKTOPDIRECTORY", 0x19},
        {SF_APPDATA, "SF_APPDATA", 0x1A},
        {SF_PRINTHOOD, "SF_PRINTHOOD", 0x1B},
        {SF_COMMON_FAVORITES, "SF_COMMON_FAVORITES", 0x1F},
        {SF_INTERNET_CACHE, "SF_INTERNET_CACHE", 0x20},
        {SF_COOKIES, "SF_COOKIES", 0x21},
        {SF_HISTORY, "SF_HISTORY", 0x22},
        {SF_COMMON_PROGRAMS, "SF_COMMON_PROGRAMS", 0x17},
        {SF_ALTSTARTUP, "SF_ALTSTARTUP", 0x1D},
        {SF_COMMON_APPDATA, "SF_COMMON_APPDATA", 0x23},
        {SF_COMMON_DOCUMENTS, "SF_COMMON_DOCUMENTS", 0x2E},
        {SF_INTERNET, "SF_INTERNET", 0x01},
        {SF_LOCAL_APPDATA, "SF_LOCAL_APPDATA", 0x1C},
        {SF_MYPICTURES, "SF_MYPICTURES", 0x27},
        {SF_PROGRAM_FILES, "SF_PROGRAM_FILES", 0x26},
        {SF_SYSTEM, "SF_SYSTEM", 0x25},
        {SF_PROGRAM_FILES_COMMON, "SF_PROGRAM_FILES_COMMON", 0x2B},
    };
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kSpecialFolderCount));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].folder), i) << rows[i].name;
        EXPECT_EQ(SpecialFolderName(rows[i].folder), rows[i].name) << i;
        EXPECT_EQ(CsidlOf(rows[i].folder), rows[i].csidl) << rows[i].name;
    }
}

TEST_F(NamespaceTest, MissingSpecialFolderGivesAbsentList)
{
    // Nothing created: documents are unset, the desktop folder does not exist.
    EXPECT_FALSE(GetSpecialFolderIDList(SF_PERSONAL));
    // The desktop setting is not written here either. A folder that does not exist gives no list,
    // not a list that leads nowhere.
    EXPECT_FALSE(GetSpecialFolderIDList(SF_DESKTOPDIRECTORY));
    EXPECT_FALSE(GetSpecialFolderIDList(SF_FONTS));
}

TEST(UserDirs, EntriesAreReadLikeTheShellReadsThem)
{
    const std::string home = "/home/u";
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/u/Documents"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"", "/srv/docs"},
        {"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "/home/u/My \"Docs\""},
        {"#XDG_DOCUMENTS_DIR=\"$HOME/x\"\n", ""},
        {"XDG_DOCUMENTS_DIR=$HOME/x\n", ""},      // no quotes
        {"XDG_DOCUMENTS_DIR=\"relative\"\n", ""}, // neither $HOME nor absolute
        {"XDG_DOCUMENTS_DIR=\"$HOMEx\"\n", ""},
        {"XDG_DOCUMENTS_DIR=\"$HOME/x\n", ""}, // unterminated
        {"XDG_DOCUMENTS_DIRX=\"$HOME/x\"\n", ""},
        {"XDG_MUSIC_DIR=\"$HOME/m\"\nXDG_DOCUMENTS_DIR=\"$HOME/d\"", "/home/u/d"},
        // A later line overrides an earlier one; one that cannot be read
        // assigns nothing, whichever line it is.
        {"XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"\n", "/home/u/second"},
        {"XDG_DOCUMENTS_DIR=$HOME/x\nXDG_DOCUMENTS_DIR=\"$HOME/d\"\n", "/home/u/d"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/d\"\nXDG_DOCUMENTS_DIR=\"relative\"\n", "/home/u/d"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(xdg::ParseUserDirsEntry(c.text, "DOCUMENTS", home), c.expected) << c.text;
}

TEST(DisplayText, ReplacesOnlyBytesThatDoNotDecode)
{
    EXPECT_EQ(DisplayText("plain"), "plain");
    EXPECT_EQ(DisplayText("gr\xC3\xBC\xC3\x9F"), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(DisplayText("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(DisplayText("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(DisplayText("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                 // overlong "/"
    EXPECT_EQ(DisplayText("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // a surrogate
    EXPECT_EQ(DisplayText("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");                 // cut short
}
