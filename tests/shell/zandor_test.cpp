// The folder and object state of the shell folder component, on fixture
// trees in a temporary home and on a real folder of this machine.
#include "shell/MenuCommandIds.h"
#include "shell/Namespace.h"
#include "shell/ShellState.h"
#include "shell/ZandorCore.h"

#include "ShellTestEnv.h"

#include "platform/Capabilities.h"

#include <dirent.h>
#include <sys/capability.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

using namespace densora::shell;

namespace {

// Checks TZandorCore, which stands at a folder and possibly on one object in it, against
// directories made on disk and against real system directories. Setters move that position by
// path, name, special folder or identifier list, NextObject steps through the folder's objects,
// and the readers are compared after the moves. FailingFolder wraps the desktop to make one
// object's attributes fail in the middle of a walk, and WithoutDacOverride lowers the thread's
// rights so that permission bits hold even for root. Moving to another folder ends a running
// enumeration, so code that descends has to collect names first.
class ZandorTest : public shelltest::ShellEnvTest {
protected:
    void SetUp() override
    {
        ShellEnvTest::SetUp();
        data_ = root_ + "/data";
        MakeDir(data_ + "/sub/deeper");
        MakeFile(data_ + "/file.txt");
        MakeFile(data_ + "/notes.doc");
        // A name without a dot, which the pattern "*.*" must leave out.
        MakeFile(data_ + "/README");
        MakeFile(data_ + "/sub/inner.txt");
    }

    // Steps to the end of the folder and gathers the names in a set, so listing order does not
    // matter; a name listed twice would not show. A finished walk leaves no enumeration running,
    // so a second Walk on the same component starts from the beginning.
    std::set<std::string> Walk(TZandorCore& z)
    {
        std::set<std::string> names;
        while (z.NextObject())
            names.insert(z.ObjectName());
        EXPECT_FALSE(z.EnumerationRunning());
        return names;
    }

    std::string data_;
};

// Turns the expected failure into its text. Any other exception type passes through and fails the
// test, and an action that raises nothing gives a marker that matches no real message.
std::string ErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EZandorError& e) {
        return e.what();
    }
    return "(no EZandorError)";
}

} // namespace

TEST_F(ZandorTest, FreshComponentStandsAtTheComputer)
{
    TZandorCore z;
    EXPECT_EQ(z.SpecialFolder(), SF_DRIVES);
    EXPECT_EQ(z.Folder(), "");
    EXPECT_EQ(z.Filter(), "*");
    EXPECT_EQ(z.Version(), "TZandor V5.52");
    EXPECT_TRUE(z.ShowErrorMessages());
    EXPECT_FALSE(z.FileSystemOnly());
    EXPECT_FALSE(z.ShowContextMenuOnTop());
    EXPECT_EQ(z.ObjectName(), "");
    EXPECT_TRUE(z.MultiObjects().empty());
    EXPECT_FALSE(z.IsLoaded());
}

TEST_F(ZandorTest, EmptyFolderSelectsTheComputer)
{
    TZandorCore z;
    // A fresh component already stands at the computer, so it is moved away first; otherwise the
    // empty folder would have nothing to change.
    z.SetFolder(data_);
    z.SetFolder("");
    EXPECT_EQ(z.Folder(), "");
    EXPECT_EQ(z.SpecialFolder(), SF_DRIVES);
}

TEST_F(ZandorTest, FolderReadsBackInTheShellsFormWithItsSlash)
{
    TZandorCore z;
    z.SetFolder("/");
    EXPECT_EQ(z.Folder(), "/");
    EXPECT_EQ(z.SpecialFolder(), SF_FILESYSTEMFOLDER);
    // The doubled slash and the ".." are resolved and one slash is added at the end. The root
    // above is already a single slash and gets no second one.
    z.SetFolder(data_ + "//sub/../sub");
    EXPECT_EQ(z.Folder(), data_ + "/sub/");
}

TEST_F(ZandorTest, WritingTheSameFolderAgainKeepsTheObject)
{
    TZandorCore z;
    z.SetFolder(data_);
    z.SetObjectName("file.txt");
    // Differs from the first write by its final slash alone, which makes it the same folder, so
    // the object is kept. A real move, as to DATA below, drops the object.
    z.SetFolder(data_ + "/");
    EXPECT_EQ(z.ObjectName(), "file.txt");
    // Another letter case is another folder here: it is selected when it
    // exists, and refused when it does not.
    EXPECT_EQ(ErrorOf([&] { z.SetFolder(root_ + "/DATA/"); }), "No such file or directory\r\n" + root_ + "/DATA/");
    EXPECT_EQ(z.Folder(), data_ + "/");
    EXPECT_EQ(z.ObjectName(), "file.txt");
    MakeDir(root_ + "/DATA");
    z.SetFolder(root_ + "/DATA/");
    EXPECT_EQ(z.Folder(), root_ + "/DATA/");
    EXPECT_EQ(z.ObjectName(), "");
}

TEST_F(ZandorTest, MissingFolderRaisesAndChangesNothing)
{
    TZandorCore z;
    z.SetFolder(data_);
    z.SetObjectName("notes.doc");
    // Kept as a pointer, so the later check shows that the list was not even rebuilt with equal
    // content.
    const ItemIdList* listBefore = z.FolderIDList();
    const std::string missing = data_ + "/missing";
    // The text is the system's message, a CR LF, and the path as it was written, without the slash
    // that Folder would add.
    EXPECT_EQ(ErrorOf([&] { z.SetFolder(missing); }), "No such file or directory\r\n" + missing);
    EXPECT_EQ(z.Folder(), data_ + "/");
    EXPECT_EQ(z.FolderIDList(), listBefore);
    EXPECT_EQ(z.ObjectName(), "notes.doc");
}

TEST_F(ZandorTest, SelectFolderItselfClimbsOneLevelAtATime)
{
    TZandorCore z;
    z.SetFolder(data_ + "/sub/");
    // The folder becomes the object and its parent becomes the folder: data/sub/ turns into data/
    // with "sub" selected, then into the level above with "data" selected.
    EXPECT_TRUE(z.SelectFolderItself());
    EXPECT_EQ(z.Folder(), data_ + "/");
    EXPECT_EQ(z.ObjectName(), "sub");
    EXPECT_TRUE(z.SelectFolderItself());
    EXPECT_EQ(z.Folder(), root_ + "/");
    EXPECT_EQ(z.ObjectName(), "data");
}

TEST_F(ZandorTest, SelectFolderItselfAtTheRootGivesTheComputer)
{
    TZandorCore z;
    z.SetFolder("/");
    z.SelectFolderItself();
    EXPECT_EQ(z.Folder(), "");
    EXPECT_EQ(z.SpecialFolder(), SF_DRIVES);
    // The root has a path name and a display name: ObjectName gives "/", GetDisplayName gives
    // "File System".
    EXPECT_EQ(z.ObjectName(), "/");
    EXPECT_EQ(z.GetDisplayName(), "File System");
}

TEST_F(ZandorTest, SelectFolderItselfOnTheDesktopStaysThere)
{
    TZandorCore z;
    z.SetSpecialFolder(SF_DESKTOP);
    ASSERT_EQ(z.SpecialFolder(), SF_DESKTOP);
    z.SelectFolderItself();
    EXPECT_EQ(z.SpecialFolder(), SF_DESKTOP);
    // The desktop has no parent to climb to, so the call leaves the folder in place and no object
    // selected.
    EXPECT_EQ(z.ObjectIDList(), nullptr);
    EXPECT_EQ(z.ObjectName(), "");
    // The computer's parent is the desktop.
    z.SetFolder("");
    z.SelectFolderItself();
    EXPECT_EQ(z.SpecialFolder(), SF_DESKTOP);
    EXPECT_EQ(z.GetDisplayName(), "Computer");
}

TEST_F(ZandorTest, ObjectNameWithAPathMovesTheFolder)
{
    TZandorCore z;
    z.SetObjectName(data_ + "/file.txt");
    EXPECT_EQ(z.Folder(), data_ + "/");
    EXPECT_EQ(z.ObjectName(), "file.txt");

    // The final slash does not mean "the folder's contents": the last component is still the
    // object, so data/ selects "data" in the folder above.
    z.SetObjectName(data_ + "/");
    EXPECT_EQ(z.Folder(), root_ + "/");
    EXPECT_EQ(z.ObjectName(), "data");

    z.SetObjectName("/");
    EXPECT_EQ(z.Folder(), "");
    EXPECT_EQ(z.SpecialFolder(), SF_DRIVES);
    EXPECT_EQ(z.ObjectName(), "/");

    // An empty name clears the object instead of searching for one.
    z.SetObjectName("");
    EXPECT_EQ(z.ObjectIDList(), nullptr);
}

TEST_F(ZandorTest, ObjectNameWithRepeatedTrailingSlashes)
{
    // However many slashes end a path, it names the same object.
    struct Case {
        std::string written, folder, object;
    };
    // With data_ as /r/data, "/r/data/sub///" splits into the folder /r/data/ and the object sub.
    // Paths of slashes alone count as the root, which is an object of the computer, so their
    // folder is empty.
    const Case cases[] = {
        {data_ + "//", root_ + "/", "data"},
        {data_ + "/sub///", data_ + "/", "sub"},
        {data_ + "/file.txt//", data_ + "/", "file.txt"},
        {"//", "", "/"},
        {"///", "", "/"},
    };
    for (const Case& c : cases) {
        // A new component for each row, so that no row can pass on the position left by the one
        // before.
        TZandorCore z;
        z.SetObjectName(c.written);
        EXPECT_EQ(z.Folder(), c.folder) << c.written;
        EXPECT_EQ(z.ObjectName(), c.object) << c.written;
    }
}

TEST_F(ZandorTest, ObjectNameNotFoundRaisesAfterTheWholeFolder)
{
    TZandorCore z;
    z.SetFolder(data_);
    const std::string expected = "Error! Cannot find Object \"nope\" in Folder \"" + data_ + "/\"";
    EXPECT_EQ(ErrorOf([&] { z.SetObjectName("nope"); }), expected);
    // The search runs through the folder's enumeration and must close it on failure as well, or
    // the next NextObject would carry on from a spent position.
    EXPECT_FALSE(z.EnumerationRunning());
    // The object is the last one the search visited.
    EXPECT_NE(z.ObjectIDList(), nullptr);
    // Names differ by case: README is not readme.
    EXPECT_NE(ErrorOf([&] { z.SetObjectName("readme"); }), "(no EZandorError)");
}

TEST_F(ZandorTest, VirtualObjectsAreFoundByTheirDisplayName)
{
    TZandorCore z;
    // Works from the fresh component's place at the computer. The name matches what is displayed,
    // although ObjectName then reads "/".
    z.SetObjectName("File System");
    EXPECT_EQ(z.ObjectName(), "/");
    EXPECT_FALSE(z.EnumerationRunning());
    z.SetSpecialFolder(SF_DESKTOP);
    z.SetObjectName("Trash");
    EXPECT_EQ(z.GetObjectSpecialFolder(), SF_BITBUCKET);
    z.SetObjectName("Home");
    EXPECT_EQ(z.ObjectName(), "home"); // the home folder's own name
    EXPECT_EQ(z.GetDisplayName(), "Home");
}

TEST_F(ZandorTest, FilterPatterns)
{
    TZandorCore z;
    struct Case {
        const char* written;
        const char* read;
        std::vector<std::string> patterns;
    };
    // "*" and the empty text both mean no patterns at all, so everything is listed. An empty part
    // between two semicolons stays as an empty pattern, while a single semicolon at the end is
    // dropped from the text too.
    const Case cases[] = {
        {"*.txt;*.doc", "*.txt;*.doc", {"*.txt", "*.doc"}},
        {"*", "*", {}},
        {"", "*", {}},
        {"a;;b", "a;;b", {"a", "", "b"}},
        {"*.txt;", "*.txt", {"*.txt"}},
    };
    for (const Case& c : cases) {
        z.SetFilter(c.written);
        EXPECT_EQ(z.Filter(), c.read) << c.written;
        EXPECT_EQ(z.Patterns(), c.patterns) << c.written;
    }
}

TEST_F(ZandorTest, EnumerationAppliesTheFilterToFilesOnly)
{
    TZandorCore z;
    z.SetFolder(data_);
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", "file.txt", "notes.doc", "README"}));
    z.SetFilter("*.txt");
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", "file.txt"}));
    // Taken literally: README has no dot and drops out, while sub has none either and stays
    // because folders are not filtered.
    z.SetFilter("*.*");
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", "file.txt", "notes.doc"}));
    // Patterns ignore letter case, so "*.TXT" finds file.txt. Object names are compared with their
    // case, as ObjectNameNotFoundRaisesAfterTheWholeFolder shows.
    z.SetFilter("*.TXT;*.doc");
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", "file.txt", "notes.doc"}));
}

namespace {

// A desktop around the process's own whose folders list their objects in
// name order and fail to give the attributes of any object called "boom",
// as a broken folder would.
std::string LastName(const ItemIdList* list)
{
    // The last item names the object itself, and the byte in front of the name is skipped: "Fboom"
    // gives "boom". Empty data is tested first, because begin() + 1 would then lie past the end.
    const auto data = IDListItemData(IDListItemAt(list, GetIDListCount(list) - 1));
    return data.empty() ? std::string() : std::string(data.begin() + 1, data.end());
}

// Owns the items and gives each away once by moving it out. It cannot be rewound, as the slots it
// has passed are empty.
class SortedEnumerator final : public IdEnumerator {
public:
    explicit SortedEnumerator(std::vector<UniqueIdList> items) : items_(std::move(items)) {}
    ShellResult Next(UniqueIdList& item) override
    {
        // At the end item is left untouched and next_ stays put, so further calls keep answering
        // kShellFalse.
        if (next_ == items_.size())
            return kShellFalse;
        item = std::move(items_[next_++]);
        return kShellOk;
    }

private:
    std::vector<UniqueIdList> items_;
    std::size_t next_ = 0;
};

class FailingFolder final : public ShellFolder {
public:
    explicit FailingFolder(ShellFolderRef inner) : inner_(std::move(inner)) {}

    ShellResult ParseDisplayName(WindowHandle owner, std::string_view name, UniqueIdList& result) const override
    {
        return inner_->ParseDisplayName(owner, name, result);
    }
    ShellResult BindToObject(const ItemIdList* relative, ShellFolderRef& result) const override
    {
        const ShellResult rc = inner_->BindToObject(relative, result);
        if (rc == kShellOk)
            result = std::make_shared<FailingFolder>(std::move(result));
        return rc;
    }
    ShellResult EnumObjects(WindowHandle owner, std::uint32_t flags,
                            std::unique_ptr<IdEnumerator>& result) const override
    {
        std::unique_ptr<IdEnumerator> inner;
        if (const ShellResult rc = inner_->EnumObjects(owner, flags, inner); rc != kShellOk)
            return rc;
        std::vector<UniqueIdList> items;
        for (UniqueIdList item; inner->Next(item) == kShellOk;)
            items.push_back(std::move(item));
        std::sort(items.begin(), items.end(),
                  [](const UniqueIdList& a, const UniqueIdList& b) { return LastName(a.get()) < LastName(b.get()); });
        result = std::make_unique<SortedEnumerator>(std::move(items));
        return kShellOk;
    }
    ShellResult GetAttributesOf(const ItemIdList* item, std::uint32_t& attributes) const override
    {
        if (LastName(item) == "boom")
            throw std::runtime_error("the folder failed");
        return inner_->GetAttributesOf(item, attributes);
    }
    ShellResult GetDisplayNameOf(const ItemIdList* item, std::uint32_t flags, StrRet& name) const override
    {
        return inner_->GetDisplayNameOf(item, flags, name);
    }
    int CompareIDs(std::intptr_t how, const ItemIdList* a, const ItemIdList* b) const override
    {
        return inner_->CompareIDs(how, a, b);
    }
    ShellResult GetFindData(const ItemIdList* item, FindData& data) const override
    {
        return inner_->GetFindData(item, data);
    }

private:
    ShellFolderRef inner_;
};

// Passes the wrapped desktop to the base class, so the folders it binds from there are
// FailingFolder objects too.
class ZandorOnFailingDesktop : public TZandorCore {
public:
    ZandorOnFailingDesktop() : TZandorCore(std::make_shared<FailingFolder>(DesktopFolder())) {}
};

} // namespace

TEST_F(ZandorTest, AnObjectTheFolderFailsOnDoesNotEndTheWalk)
{
    // With a filter every object's attributes are asked for. When that
    // fails, the next object is taken as it comes (notes.doc, against the
    // filter); when no object follows, the walk ends.
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> walked;
    };
    // In the first row a.txt matches, boom fails, notes.doc is taken in its place without a check,
    // and z.txt is matched normally again. In the other rows nothing follows boom, so it ends the
    // walk.
    const Case cases[] = {
        {{"a.txt", "boom", "notes.doc", "z.txt"}, {"a.txt", "notes.doc", "z.txt"}},
        {{"a.txt", "boom"}, {"a.txt"}},
        {{"boom"}, {}},
    };
    for (const Case& c : cases) {
        // The number of files makes the directory name, giving failing4, failing2 and failing1.
        // Another row with the same number would share a directory and see its files.
        const std::string folder = root_ + "/failing" + std::to_string(c.files.size());
        MakeDir(folder);
        for (const std::string& name : c.files)
            MakeFile(folder + "/" + name);
        ZandorOnFailingDesktop z;
        z.SetFilter("*.txt");
        z.SetFolder(folder);
        std::vector<std::string> walked;
        EXPECT_NO_THROW({
            while (z.NextObject())
                walked.push_back(z.ObjectName());
        }) << folder;
        EXPECT_EQ(walked, c.walked) << folder;
        EXPECT_FALSE(z.EnumerationRunning()) << folder;
    }
}

TEST_F(ZandorTest, ChangingTheFolderEndsTheEnumeration)
{
    TZandorCore z;
    z.SetFolder(data_);
    // One step only, so the enumeration is still open when the folder changes.
    ASSERT_TRUE(z.NextObject());
    EXPECT_TRUE(z.EnumerationRunning());
    z.SetFolder(data_ + "/sub");
    EXPECT_FALSE(z.EnumerationRunning());
    EXPECT_EQ(Walk(z), (std::set<std::string>{"deeper", "inner.txt"}));
}

TEST_F(ZandorTest, FileSystemOnlySkipsTheTrashButKeepsTheComputer)
{
    // Creates Desktop along with project, so the desktop has an ordinary directory to list beside
    // its virtual objects.
    MakeDir(home_ + "/Desktop/project");
    TZandorCore z;
    z.SetSpecialFolder(SF_DESKTOP);
    std::set<std::string> shown;
    while (z.NextObject())
        shown.insert(z.GetDisplayName());
    EXPECT_EQ(shown, (std::set<std::string>{"Computer", "Home", "Trash", "project"}));
    z.SetFileSystemOnly(true);
    shown.clear();
    while (z.NextObject())
        shown.insert(z.GetDisplayName());
    EXPECT_EQ(shown, (std::set<std::string>{"Computer", "Home", "project"}));
}

TEST_F(ZandorTest, ObjectAttributesAndFolderTest)
{
    TZandorCore z;
    z.SetFolder(data_);
    EXPECT_EQ(z.GetObjectAttributes(SFGAO_FOLDER), 0u); // no object
    EXPECT_FALSE(z.ObjectIsFolder());
    z.SetObjectName("sub");
    // The result holds only attributes that were asked for. The last check asks for the same two
    // on a file and gets SFGAO_FILESYSTEM alone.
    EXPECT_EQ(z.GetObjectAttributes(SFGAO_FOLDER | SFGAO_FILESYSTEM), SFGAO_FOLDER | SFGAO_FILESYSTEM);
    EXPECT_TRUE(z.ObjectIsFolder());
    z.SetFileSystemOnly(true);
    EXPECT_TRUE(z.ObjectIsFolder());
    z.SetObjectName("file.txt");
    EXPECT_FALSE(z.ObjectIsFolder());
    EXPECT_EQ(z.GetObjectAttributes(SFGAO_FOLDER | SFGAO_FILESYSTEM), SFGAO_FILESYSTEM);
}

TEST_F(ZandorTest, ObjectListsAndTheAbsoluteCache)
{
    TZandorCore z;
    z.SetFolder(data_);
    EXPECT_EQ(GetPathFromIDList(z.GetAbsoluteIDList()), data_); // no object: the folder
    z.SetObjectName("notes.doc");
    // A pointer to the component's own list; the next call returns the same one while the position
    // stands still.
    const ItemIdList* absolute = z.GetAbsoluteIDList();
    EXPECT_EQ(GetPathFromIDList(absolute), data_ + "/notes.doc");
    EXPECT_EQ(z.GetAbsoluteIDList(), absolute); // cached
    // GetObjectIDList hands the caller a copy to own, equal in bytes to the list that ObjectIDList
    // points to but at another address.
    UniqueIdList copy = z.GetObjectIDList();
    EXPECT_TRUE(SameIDListBytes(copy.get(), z.ObjectIDList()));
    EXPECT_NE(copy.get(), z.ObjectIDList());

    // An absolute list splits into folder and object.
    UniqueIdList inner = GetIDListFromPath(nullptr, data_ + "/sub/inner.txt");
    z.SetAbsoluteIDList(inner.get());
    EXPECT_EQ(z.Folder(), data_ + "/sub/");
    EXPECT_EQ(z.ObjectName(), "inner.txt");
    z.SetAbsoluteIDList(nullptr); // nothing happens
    EXPECT_EQ(z.ObjectName(), "inner.txt");
    // The desktop's list has no last item to split off as an object, so the desktop becomes the
    // folder and the object is cleared.
    z.SetAbsoluteIDList(DesktopIDList());
    EXPECT_EQ(z.SpecialFolder(), SF_DESKTOP);
    EXPECT_EQ(z.ObjectIDList(), nullptr);
}

TEST_F(ZandorTest, FolderDeletedBetweenParseAndBind)
{
    TZandorCore z;
    z.SetFolder(data_);
    z.SetObjectName("file.txt");
    const ShellFolderRef folderBefore = z.FolderShellFolder();
    // The list is made while the directory still exists and is used after its removal. Parsing has
    // then already succeeded, and the failure comes from binding to the folder.
    UniqueIdList deeper = GetIDListFromPath(nullptr, data_ + "/sub/deeper");
    ASSERT_TRUE(deeper);
    ASSERT_EQ(::rmdir((data_ + "/sub/deeper").c_str()), 0);

    EXPECT_EQ(ErrorOf([&] { z.SetFolderIDList(deeper.get()); }),
              "Zandor.SetFolderIDList: Desktop.BindToObject: Could not get IShellFolder interface. "
              "(No such file or directory)");
    // The folder list is gone; interface, path and object are as they were.
    EXPECT_EQ(z.FolderIDList(), nullptr);
    // Unlike a missing path given to SetFolder, which fails before anything changes, this failure
    // leaves the state divided: the list is cleared while the interface, path and object remain.
    EXPECT_EQ(z.FolderShellFolder(), folderBefore);
    EXPECT_EQ(z.FolderPath(), data_ + "/");
    EXPECT_NE(z.ObjectIDList(), nullptr);
    // Without a folder list there is no absolute list and no object name.
    EXPECT_EQ(z.GetAbsoluteIDList(), nullptr);
    EXPECT_EQ(z.ObjectName(), "");
    // The component recovers with the next folder.
    z.SetFolder(data_ + "/sub");
    // deeper was removed above, so inner.txt is all that is left in sub.
    EXPECT_EQ(Walk(z), (std::set<std::string>{"inner.txt"}));
}

TEST_F(ZandorTest, SpecialFolderWritesSwallowFailures)
{
    TZandorCore z;
    z.SetFolder(data_);
    z.SetSpecialFolder(SF_PERSONAL); // no documents folder here
    // A special folder that cannot be found raises nothing; the caller can tell only from the
    // unchanged position.
    EXPECT_EQ(z.Folder(), data_ + "/");
    z.SetSpecialFolder(SF_NETWORK); // this system has none
    EXPECT_EQ(z.Folder(), data_ + "/");
    MakeDir(home_ + "/Documents");
    WriteUserDirs("XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    z.SetSpecialFolder(SF_PERSONAL);
    EXPECT_EQ(z.Folder(), home_ + "/Documents/");
    EXPECT_EQ(z.SpecialFolder(), SF_PERSONAL);
    z.SetSpecialFolder(SF_BITBUCKET);
    EXPECT_EQ(z.SpecialFolder(), SF_BITBUCKET);
    // The trash has no path, so Folder reads empty, just as at the computer; SpecialFolder tells
    // the two apart.
    EXPECT_EQ(z.Folder(), "");
    // While the component is read from a stored form, "no special folder"
    // does not move it.
    z.BeginLoading();
    z.SetSpecialFolder(SF_FILESYSTEMFOLDER);
    EXPECT_EQ(z.SpecialFolder(), SF_BITBUCKET);
    z.Loaded();
    EXPECT_TRUE(z.IsLoaded());
    // The same write as during loading, now after Loaded, does move the component: it lands on the
    // computer, and SpecialFolder does not read SF_FILESYSTEMFOLDER.
    z.SetSpecialFolder(SF_FILESYSTEMFOLDER);
    EXPECT_EQ(z.SpecialFolder(), SF_DRIVES);
}

TEST_F(ZandorTest, ALinkedFolderReadsAsItsTarget)
{
    ASSERT_EQ(::symlink(data_.c_str(), (home_ + "/linked").c_str()), 0);
    // Built by hand from home's item and the link's name, so that the list goes through the link
    // itself and no path parsing comes in between.
    const std::vector<std::string_view> items = {"H", "Flinked"};
    UniqueIdList list = UniqueIdList::FromItems(items);
    TZandorCore z;
    z.SetFolderIDList(list.get());
    EXPECT_EQ(z.Folder(), data_ + "/");
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", "file.txt", "notes.doc", "README"}));
}

TEST_F(ZandorTest, NamesThatAreNotUtf8KeepTheirBytes)
{
    // Neither byte forms valid UTF-8 here: 0xE9 would need continuation bytes after it, and 0xFF
    // occurs in no UTF-8 text.
    const std::string odd = "caf\xe9 \xff";
    MakeFile(data_ + "/" + odd);
    TZandorCore z;
    z.SetFolder(data_);
    z.SetObjectName(odd);
    EXPECT_EQ(z.ObjectName(), odd);
    // The display name shows each invalid byte as one replacement character, EF BF BD, so two
    // bytes give two of them. ObjectName and the path keep the original bytes.
    EXPECT_EQ(z.GetDisplayName(), "caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(GetPathFromIDList(z.GetAbsoluteIDList()), data_ + "/" + odd);
    // The "?" takes the 0xE9 byte and the "*" takes the rest, so matching also has to work on
    // names that are not valid text.
    z.SetFilter("caf?*");
    EXPECT_EQ(Walk(z), (std::set<std::string>{"sub", odd}));
    z.SetObjectName(data_ + "/" + odd);
    EXPECT_EQ(z.ObjectName(), odd);
}

TEST_F(ZandorTest, WalksAFixtureTreeDownAndUp)
{
    // Down through every folder by name, then back up with SelectFolderItself.
    TZandorCore z;
    z.SetFolder(root_);
    std::set<std::string> seen;
    std::function<void(const std::string&)> walk = [&](const std::string& folder) {
        z.SetFolder(folder);
        std::vector<std::string> folders;
        while (z.NextObject()) {
            seen.insert(z.Folder() + z.ObjectName());
            if (z.ObjectIsFolder())
                folders.push_back(z.Folder() + z.ObjectName());
        }
        for (const std::string& sub : folders)
            walk(sub);
    };
    walk(data_);
    EXPECT_EQ(seen, (std::set<std::string>{data_ + "/sub", data_ + "/file.txt", data_ + "/notes.doc", data_ + "/README",
                                           data_ + "/sub/deeper", data_ + "/sub/inner.txt"}));
    z.SetFolder(data_ + "/sub/deeper");
    int levels = 0;
    while (!z.Folder().empty()) {
        z.SelectFolderItself();
        ++levels;
    }
    EXPECT_EQ(z.ObjectName(), "/");
    // root_ is /tmp/densora-shell-…: from …/data/sub/deeper up to the computer.
    EXPECT_EQ(levels, 6);
}

// The component on a real tree of this machine: every entry that the
// directory holds turns up once, and every subfolder can be entered.
TEST(ZandorRealTree, WalksUsrShareDoc)
{
    const std::string top = "/usr/share/doc";
    DIR* probe = ::opendir(top.c_str());
    if (!probe)
        GTEST_SKIP() << top << " is not there";
    ::closedir(probe);

    // Reads the directory without the component, to have an independent answer. Names starting
    // with a dot count, only "." and ".." are left out, and a directory that cannot be opened
    // gives an empty set.
    auto listing = [](const std::string& path) {
        std::set<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                // Copied, because the entry that readdir returns may be overwritten by the next
                // call.
                const std::string name = e->d_name;
                if (name != "." && name != "..")
                    names.insert(name);
            }
            ::closedir(dir);
        }
        return names;
    };

    TZandorCore z;
    z.SetFolder(top);
    ASSERT_EQ(z.Folder(), top + "/");
    std::set<std::string> names;
    std::vector<std::string> folders;
    while (z.NextObject()) {
        names.insert(z.ObjectName());
        if (z.ObjectIsFolder())
            folders.push_back(z.ObjectName());
    }
    EXPECT_EQ(names, listing(top));
    // With no subfolders the loop below would check nothing and still pass.
    ASSERT_FALSE(folders.empty());

    std::size_t entered = 0;
    for (const std::string& folder : folders) {
        z.SetFolder(top + "/" + folder);
        std::set<std::string> inner;
        while (z.NextObject())
            inner.insert(z.ObjectName());
        EXPECT_EQ(inner, listing(top + "/" + folder)) << folder;
        // Climbing back out must select the very folder that was entered, so descent and ascent
        // agree for every entry.
        z.SelectFolderItself();
        EXPECT_EQ(z.Folder(), top + "/");
        EXPECT_EQ(z.ObjectName(), folder);
        ++entered;
    }
    EXPECT_EQ(entered, folders.size());
}

namespace {

// Permission bits count for this thread while it lives, even for root: the
// rights to override them leave the effective set and come back afterwards.
class WithoutDacOverride final {
public:
    // Notes which rights are effective before clearing them. Only the effective set is changed;
    // the permitted set keeps them, which is what allows the destructor to raise them again.
    WithoutDacOverride()
    {
        for (const cap_value_t cap : kCaps)
            had_.push_back(densora::platform::IsCapabilityEffective(cap));
        cap_t caps = ::cap_get_proc();
        if (!caps)
            return;
        ::cap_set_flag(caps, CAP_EFFECTIVE, 2, kCaps, CAP_CLEAR);
        ::cap_set_proc(caps);
        ::cap_free(caps);
    }
    ~WithoutDacOverride()
    {
        // Raises only what was effective at the start, so an ordinary user's thread gains no right
        // it did not have.
        for (std::size_t i = 0; i < 2; ++i) {
            if (had_[i])
                (void)densora::platform::RaiseEffectiveCapability(kCaps[i]);
        }
    }
    // A copy would bring the rights back when it ended, while the first object still counts on
    // their absence.
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

private:
    // Both are needed: CAP_DAC_READ_SEARCH alone is enough to list and enter directories against
    // their bits. The order is also the index into had_.
    static constexpr cap_value_t kCaps[2] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    std::vector<bool> had_;
};

} // namespace

TEST_F(ZandorTest, FoldersThatCannotBeListed)
{
    // closed: no rights at all; passable: may be passed through, not listed.
    const std::string closed = data_ + "/closed";
    const std::string passable = data_ + "/passable";
    MakeDir(closed + "/inner");
    MakeFile(closed + "/file");
    MakeDir(passable + "/sub");
    MakeFile(passable + "/file.txt");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    // 0311 gives the owner write and search but no read, so names inside can be looked up while
    // the directory cannot be listed.
    ASSERT_EQ(::chmod(passable.c_str(), 0311), 0);
    // Puts the modes back on every way out, the skip and failed assertions included, so the tree
    // can be removed afterwards. It is declared before limited and so runs after that object has
    // returned the rights.
    struct Restore {
        std::string a, b;
        ~Restore()
        {
            ::chmod(a.c_str(), 0755);
            ::chmod(b.c_str(), 0755);
        }
    } restore{closed, passable};

    WithoutDacOverride limited;
    // Tries the closed directory itself: if it still opens, the bits do not bind this process and
    // the checks below would mean nothing.
    if (DIR* probe = ::opendir(closed.c_str())) {
        ::closedir(probe);
        GTEST_SKIP() << "permission bits do not hold for this user";
    }

    TZandorCore z;
    // The folder itself can be selected; it simply lists nothing.
    z.SetFolder(closed);
    EXPECT_EQ(z.Folder(), closed + "/");
    EXPECT_FALSE(z.NextObject());
    EXPECT_FALSE(z.EnumerationRunning());
    // Without the right to search, looking up the name fails as well, and an existing file is
    // reported as if it were not there.
    EXPECT_EQ(ErrorOf([&] { z.SetObjectName("file"); }),
              "Error! Cannot find Object \"file\" in Folder \"" + closed + "/\"");
    // What lies inside cannot be reached, and the position stays.
    EXPECT_EQ(ErrorOf([&] { z.SetFolder(closed + "/inner"); }), "No such file or directory\r\n" + closed + "/inner");
    EXPECT_EQ(z.Folder(), closed + "/");

    // A folder that can be passed through: its objects are found by name.
    z.SetFolder(passable);
    EXPECT_FALSE(z.NextObject());
    // The enumeration has just returned nothing, so the object can only have been found by asking
    // for its name directly.
    z.SetObjectName("file.txt");
    EXPECT_EQ(z.ObjectName(), "file.txt");
    EXPECT_FALSE(z.ObjectIsFolder());
    z.SetObjectName(passable + "/sub/");
    EXPECT_EQ(z.Folder(), passable + "/");
    EXPECT_EQ(z.ObjectName(), "sub");
    EXPECT_TRUE(z.ObjectIsFolder());
    z.SetFolder(passable + "/sub");
    EXPECT_EQ(z.Folder(), passable + "/sub/");
    EXPECT_FALSE(z.NextObject());
    // Climbing back needs no listing of the parent either.
    z.SelectFolderItself();
    EXPECT_EQ(z.ObjectName(), "sub");
}

// /proc changes while it is walked: entries that vanish on the way still
// have a name, and the walk ends without an error.
TEST(ZandorRealTree, WalksProc)
{
    if (!ObjectExists("/proc/self"))
        GTEST_SKIP() << "no /proc";
    TZandorCore z;
    z.SetFolder("/proc");
    std::set<std::string> names;
    // Processes come and go during the walk, so the names are not compared with a second listing;
    // two fixed entries are looked for instead.
    while (z.NextObject()) {
        const std::string name = z.ObjectName();
        EXPECT_FALSE(name.empty());
        names.insert(name);
    }
    EXPECT_FALSE(z.EnumerationRunning());
    EXPECT_TRUE(names.count("self"));
    EXPECT_TRUE(names.count("sys"));
    z.SetObjectName("self");
    // self is a symbolic link to a directory and counts as both: a folder that can be entered and
    // a link.
    EXPECT_TRUE(z.ObjectIsFolder());
    EXPECT_EQ(z.GetObjectAttributes(SFGAO_LINK | SFGAO_FILESYSTEM), SFGAO_LINK | SFGAO_FILESYSTEM);
    z.SetFolder("/proc/self/fd");
    std::size_t fds = 0;
    while (z.NextObject())
        ++fds;
    // The process's open descriptors vary, so the check asks only that the listing is not empty.
    EXPECT_GE(fds, 1u);
}

TEST(ZandorUnit, StartUpHoldsTheFirst256CommandIds)
{
    StartZandorUnit();
    CommandIdPool& pool = MenuCommandIds();
    // Samples both ends and the middle of the range 0 to 255.
    for (int id : {0, 1, 128, 255})
        EXPECT_TRUE(pool.InUse(id)) << id;
    const int first = pool.Acquire();
    EXPECT_GE(first, 256);
    const int second = pool.Acquire();
    EXPECT_EQ(second, first + 1);
    pool.Release(first);
    // With 256 and 257 taken and 256 released, the next number is 256 again and not 258.
    EXPECT_EQ(pool.Acquire(), first); // the lowest free number comes back
    // The pool is reached by reference and outlives this test, so both numbers are given back.
    pool.Release(first);
    pool.Release(second);
    EXPECT_EQ(ZandorShell().systemDriveRoot, "/");
    EXPECT_FALSE(ZandorShell().isOldShell);
}

TEST_F(ZandorTest, ASpecialFolderThatCannotBeSelectedTellsTheCallerWhy)
{
    TZandorCore z;
    z.SetSpecialFolder(SF_DESKTOP);
    ASSERT_TRUE(z.LastError().empty());
    // A value the shell has no folder for: nothing changes, and it is said.
    EXPECT_FALSE(z.SetSpecialFolder(static_cast<TVoxShellFolder>(250)));
    EXPECT_NE(z.LastError().find("no such special folder"), std::string::npos) << z.LastError();
    EXPECT_EQ(z.SpecialFolder(), SF_DESKTOP);
    // The documents folder is a file here: it cannot be bound.
    MakeFile(home_ + "/Documents");
    const bool selected = z.SetSpecialFolder(SF_PERSONAL);
    EXPECT_FALSE(selected) << z.LastError();
    EXPECT_FALSE(z.LastError().empty());
    // A success clears the reason.
    EXPECT_TRUE(z.SetSpecialFolder(SF_DESKTOP));
    EXPECT_TRUE(z.LastError().empty());
}
