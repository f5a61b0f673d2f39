// The list's own settings: sort column, sort order and column widths under
// Software\Vox Software\<title>\<list name>.
#include "listview/ListViewEx.h"
#include "support/TestApplication.h"

#include "voxutils/settings/Registry.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// The last part is the object name that MakeList sets. Change one without the other and the checks
// look under a key the list does not use.
constexpr const char* ListKey = "\\Software\\Vox Software\\Densora\\List";

// The widths 170, 70, 70 and 40 are the defaults that the tests expect wherever no stored width is
// applied. The caller decides with autoSave whether the list reads and writes its settings.
std::unique_ptr<TListViewEx> MakeList(bool autoSave)
{
    auto list = std::make_unique<TListViewEx>();
    list->setObjectName("List");
    list->AddColumn("Name", 170);
    list->AddColumn("Size", 70, Qt::AlignRight);
    list->AddColumn("Compresed", 70, Qt::AlignRight);
    list->AddColumn("Ratio", 40, Qt::AlignRight);
    list->AutoSaveSettings = autoSave;
    return list;
}

std::vector<int> Widths(const TListViewEx& list)
{
    std::vector<int> out;
    for (int i = 0; i < list.ColumnCount(); ++i)
        out.push_back(list.Column(i).Width);
    return out;
}

class ListViewSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        home_.emplace("listsettings");
    }
    // Optional so that SetUp can make it after the application. The fixture outlives the locals of
    // a test body, so a list that saves in its destructor still finds this home in place.
    std::optional<densora::test::ScopedConfigHome> home_;
};

} // namespace

TEST_F(ListViewSettingsTest, DestroyingTheListWritesItsSettingsAndTheNextListReadsThem)
{
    {
        auto list = MakeList(true);
        list->Loaded(); // nothing stored yet: nothing changes
        EXPECT_EQ(list->SortColumn(), -1);
        EXPECT_EQ(Widths(*list), (std::vector<int>{170, 70, 70, 40}));
        list->SetSortColumn(2);
        list->SetSortDirection(sdAscending);
        list->SetColumnWidth(0, 201);
        list->SetColumnWidth(3, 55);
    } // the window goes: the settings are saved

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(ListKey, false));
    EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"SortColumn", "SortOrder"}));
    EXPECT_EQ(reg.GetDataType("SortColumn"), rdString);
    EXPECT_EQ(reg.ReadString("SortColumn"), "2");
    EXPECT_EQ(reg.ReadString("SortOrder"), "1");
    EXPECT_EQ(reg.GetKeyNames(),
              (std::vector<std::string>{"ListColumn0", "ListColumn1", "ListColumn2", "ListColumn3"}));
    const std::vector<std::string> widths = {"201", "70", "70", "55"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(reg.OpenKey(std::string(ListKey) + "\\ListColumn" + std::to_string(i), false));
        EXPECT_EQ(reg.ReadString("Width"), widths[static_cast<std::size_t>(i)]) << i;
    }

    auto list = MakeList(true);
    list->Loaded();
    EXPECT_EQ(list->SortColumn(), 2);
    EXPECT_EQ(list->SortDirection(), sdAscending);
    EXPECT_EQ(Widths(*list), (std::vector<int>{201, 70, 70, 55}));
}

TEST_F(ListViewSettingsTest, WithoutAutoSaveNothingIsReadOrWritten)
{
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(ListKey, true));
        // The stored 3 differs from the untouched state (-1) and from the column set below (1), so
        // a stray read and a stray write would both show.
        reg.WriteString("SortColumn", "3");
    }
    {
        auto list = MakeList(false);
        list->Loaded();
        EXPECT_EQ(list->SortColumn(), -1);
        list->SetSortColumn(1);
    }
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(ListKey, false));
    EXPECT_EQ(reg.ReadString("SortColumn"), "3");
    EXPECT_FALSE(reg.ValueExists("SortOrder"));
}

TEST_F(ListViewSettingsTest, ValuesThatAreNoNumbersKeepThePresentState)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora\\List");
        ini.WriteString("", "SortColumn", "");
        ini.WriteString("", "SortOrder", "7"); // no direction of ours
        ini.WriteString("ListColumn0", "Width", "wide");
        ini.WriteString("ListColumn1", "Width", "90");
    }
    auto list = MakeList(true);
    // Column 1 and descending are set before loading, so the checks can tell a kept state from a
    // reset one. Column 1's valid width of 90 must still be applied although its neighbour holds
    // "wide"; columns 2 and 3 have nothing stored and keep 70 and 40.
    list->SetSortColumn(1);
    list->SetSortDirection(sdDescending);
    list->Loaded();
    EXPECT_EQ(list->SortColumn(), 1);
    EXPECT_EQ(list->SortDirection(), sdDescending);
    EXPECT_EQ(Widths(*list), (std::vector<int>{170, 90, 70, 40}));
    list->AutoSaveSettings = false;
}

TEST_F(ListViewSettingsTest, AValueThatIsNotTextRaisesTheRegistryError)
{
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(ListKey, true));
        reg.WriteInteger("SortColumn", 2);
    }
    auto list = MakeList(true);
    try {
        list->LoadSettings();
        ADD_FAILURE() << "no error";
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'SortColumn'");
    }
    // Switched off so that the destructor does not save over the stored value.
    list->AutoSaveSettings = false;
}
