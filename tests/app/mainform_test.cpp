#include "app/MainForm.h"
#include "app/ScanHandoff.h"
#include "app/ScanRow.h"
#include "forms/AboutBox.h"
#include "listview/TextListItem.h"
#include "platform/FileSystem.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"
#include "voxutils/text/SizeText.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusTipEvent>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;

using densora::test::WaitForScanEnd;

namespace {

QApplication& App()
{
    return densora::test::TestApplication();
}

// Gives the bytes a file occupies, not its length. Linux counts st_blocks in units of 512 bytes
// whatever the block size of the file system, so 8 blocks give 4096. A symbolic link is measured
// itself because lstat does not follow it, and -1 marks a path that cannot be read.
std::int64_t OnDisk(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

// Waits, without serving the window, until the worker is blocked in a hand-off.
bool WaitForBlockedWorker(TMainForm& form)
{
    // The steady clock does not jump when the system time is set, so the limit stays 60 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A count above zero means that a hand-off is queued and nobody has taken it. The loop sleeps
    // instead of processing events, because turning the event loop would let the window serve the
    // batch and end the very state waited for.
    while (form.Sink().PendingCount() == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

QStringList RowTexts(const TListItem* item)
{
    return QStringList{item->Caption()} + item->SubItems();
}

TListItem* FindRow(TListViewEx* list, const QString& caption)
{
    for (int i = 0; i < list->ItemCount(); ++i)
        if (list->Item(i)->Caption() == caption)
            return list->Item(i);
    return nullptr;
}

// Builds one scan record without a file behind it, so that a test can choose size, size on disk
// and flags freely. It comes back as a unique_ptr because a batch owns its records.
std::unique_ptr<TNewItemData> Record(std::string name, std::int64_t size, std::int64_t onDisk, bool compressed = false,
                                     bool folder = false)
{
    return std::make_unique<TNewItemData>(std::move(name), size, onDisk, -1, compressed, folder);
}

// Holds what the window tests share. Test bodies keep their window in a local variable, so it is
// gone before TearDown runs, while the fixture members that its callbacks write to are still
// there.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        // A scan left running by an earlier test would be mistaken for the one this test starts,
        // so the test stops here if there is one.
        ASSERT_EQ(ActiveScan(), nullptr);
    }
    // This runs even after a failed ASSERT in the test body, so a worker does not carry on into
    // the next test.
    void TearDown() override { EXPECT_TRUE(WaitForScanEnd()); }

    // A window started with an empty argument: no scan, the initial sort order.
    std::unique_ptr<TMainForm> IdleForm()
    {
        // An empty string differs from std::nullopt: with no argument the window asks for a
        // folder, as NoArgumentAndCancelledDialog shows.
        auto form = std::make_unique<TMainForm>(std::string());
        // Records the address instead of opening it, so that a test can tell whether something
        // would have been opened.
        form->OpenUrl = [this](const QUrl& url) { opened.push_back(url); };
        form->show();
        return form;
    }
    std::vector<QUrl> opened;
};

// A folder with a subfolder, a dense file, an empty file and a big file.
struct Fixture {
    densora::test::TempTree dir{"app"};
    Fixture()
    {
        dir.Dir("sub");
        // This file gets no row of its own. Its 10000 bytes must turn up as the size of the "sub"
        // row.
        dir.File("sub/inner.bin", 10000);
        dir.File("big.bin", 300000);
        dir.File("empty.txt", 0);
        dir.File("small.txt", 8);
    }
};

// The parameter says whether the folder argument ends with a slash.
class ScanArgumentTest : public MainFormTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanArgumentTest, FixtureFolderGivesRowsTotalsCaptionAndPath)
{
    Fixture f;
    const std::string argument = f.dir.Root() + (GetParam() ? "/" : "");
    TMainForm form(argument);
    form.show();
    ASSERT_TRUE(WaitForScanEnd());

    const QString folder = QString::fromStdString(f.dir.Root() + "/");
    EXPECT_EQ(form.Folder(), f.dir.Root() + "/");
    EXPECT_EQ(form.PathLabel()->text(), folder);
    EXPECT_EQ(form.windowTitle(), "Densora - " + folder);

    TListViewEx* list = form.List();
    ASSERT_EQ(list->ItemCount(), 4);
    struct Expect {
        const char* name;
        std::int64_t size;
        std::int64_t onDisk;
        int state;
    };
    const std::int64_t subOnDisk = OnDisk(f.dir.Root() + "/sub/inner.bin");
    const std::vector<Expect> expected = {
        {"sub", 10000, subOnDisk, 10000 > subOnDisk ? 5 : 4},
        {"big.bin", 300000, OnDisk(f.dir.Root() + "/big.bin"), 0},
        {"empty.txt", 0, OnDisk(f.dir.Root() + "/empty.txt"), 0},
        {"small.txt", 8, OnDisk(f.dir.Root() + "/small.txt"), 0},
    };
    std::int64_t total = 0, totalOnDisk = 0;
    for (const Expect& e : expected) {
        TListItem* row = FindRow(list, e.name);
        ASSERT_NE(row, nullptr) << e.name;
        const auto [sizeText, diskText] = FormatSizePair(e.size, e.onDisk);
        EXPECT_EQ(RowTexts(row),
                  (QStringList{e.name, QString::fromStdString(sizeText), QString::fromStdString(diskText),
                               QString::fromStdString(SavingText(e.size, e.onDisk))}))
            << e.name;
        EXPECT_EQ(row->StateIndex(), e.state) << e.name;
        if ((e.state & 3) == 0) {
            EXPECT_EQ(row->TextColor(), QApplication::palette().color(QPalette::WindowText)) << e.name;
        }
        total += e.size;
        totalOnDisk += e.onDisk;
    }
    // Largest first; the two rows showing "0 KB" may stand in either order.
    EXPECT_EQ(list->Item(0)->Caption(), "big.bin");
    EXPECT_EQ(list->Item(1)->Caption(), "sub");
    EXPECT_EQ(list->SortColumn(), 1);
    EXPECT_EQ(list->SortDirection(), sdDescending);
    EXPECT_EQ(list->HeaderArrow(1), sdDescending);

    EXPECT_EQ(form.SizeLabel()->text().toStdString(), FormatByteSize(0, total));
    EXPECT_EQ(form.CompressedLabel()->text().toStdString(), FormatByteSize(0, totalOnDisk));
    EXPECT_EQ(form.RatioLabel()->text().toStdString(), SavingText(total, totalOnDisk));
}

INSTANTIATE_TEST_SUITE_P(TrailingSlash, ScanArgumentTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "With" : "Without");
                         });

// Folder names are outside text: one that looks like markup must show as
// written, never be rendered (an image tag spread over a few folders, such as
// <img src="/dev/zero">, would have the label read that file without end).
TEST_F(MainFormTest, MarkupInAFolderNameShowsLiterally)
{
    densora::test::TempTree dir{"app"};
    dir.Dir("<u>under");
    dir.File("<u>under/<i>file", 10);
    const std::string folder = dir.Root() + "/<u>under";
    TMainForm form(folder);
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(form.PathLabel()->text(), QString::fromStdString(folder + "/"));

    // A label that renders markup drops the tags from what it shows, and so
    // needs less room than the text as written.
    std::vector<QLabel*> labels = {form.PathLabel(), form.SizeLabel(), form.CompressedLabel(), form.RatioLabel()};
    for (QLabel* label : labels) {
        label->setText(QString::fromStdString(folder));
        EXPECT_GE(label->sizeHint().width() + 4, label->fontMetrics().horizontalAdvance(label->text()))
            << label->objectName().toStdString();
    }
    // The status line asks for no width (a long note is cut, not the window
    // widened); it draws its text as written.
    EXPECT_EQ(form.StatusPanel()->textFormat(), Qt::PlainText);
}

TEST_F(MainFormTest, StatusPanelNamesAFileSystemWithoutCompression)
{
    // Which of these exist, and whether they can compress, depends on the machine. A place that
    // does not fit is passed over, so the loop may check one, both or neither.
    for (const std::string base : {"/tmp", "/dev/shm"}) {
        if (!fs::is_directory(base))
            continue;
        // The expected name is asked from the same volume, so the test does not depend on a
        // particular file system.
        densora::platform::VolumeInfo info;
        if (!densora::platform::QueryVolume(base, info) || info.supportsCompression)
            continue;
        // The worker reads the volume; the window shows it once the scan is done.
        std::string dir = base + "/densora-volume-XXXXXX";
        // mkdtemp replaces the six X characters in place, which is why it gets the writable
        // buffer. Afterwards dir holds the name of the folder really created.
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        auto form = IdleForm();
        form->StartScan(dir);
        ASSERT_TRUE(WaitForScanEnd());
        // Called by hand so that the test need not wait for the timer that normally does this once
        // a second.
        form->UpdateStatus();
        EXPECT_EQ(form->StatusPanel()->text().toStdString(),
                  "File System: " + info.name + "    (Doesn't support file based compression!!)");
        // An empty name would make the text above equal to the one for a volume that cannot be
        // read, and the test would prove nothing.
        EXPECT_FALSE(info.name.empty());
        ::rmdir(dir.c_str());
    }
}

TEST_F(MainFormTest, UnreadableVolumeGivesAnEmptyName)
{
    auto form = IdleForm();
    // A path that does not exist must still give a scan that ends, not one that hangs or is never
    // started.
    form->StartScan("/no/such/folder/anywhere/");
    ASSERT_TRUE(WaitForScanEnd());
    form->UpdateStatus();
    // Five spaces follow the colon: one belongs to the prefix, then comes the empty name, then the
    // four that stand before the bracket.
    EXPECT_EQ(form->StatusPanel()->text(), "File System:     (Doesn't support file based compression!!)");
    EXPECT_EQ(form->PathLabel()->text(), "/no/such/folder/anywhere/");
}

TEST_F(MainFormTest, NoArgumentAndCancelledDialog)
{
    int asked = 0;
    // No argument at all, as opposed to an empty one, makes the window ask for a folder.
    TMainForm form(std::nullopt);
    // The comma operator counts the call and then returns an empty string, which is what a
    // cancelled dialog gives. The callback has to be in place before show(), or the real dialog
    // would open and block the test.
    form.BrowseForFolder = [&] { return ++asked, QString(); };
    form.show();
    EXPECT_EQ(asked, 1);
    // The plain title lasts until the first status update, which then adds the separator and the
    // folder, here empty.
    EXPECT_EQ(form.windowTitle(), "Densora");
    EXPECT_EQ(form.List()->ItemCount(), 0);
    EXPECT_EQ(ActiveScan(), nullptr);
    form.UpdateStatus(); // the first timer tick
    EXPECT_EQ(form.windowTitle(), "Densora - ");
    EXPECT_TRUE(form.StatusPanel()->text().startsWith("File System: "));
    // The interval is in milliseconds, so the status is refreshed once a second.
    EXPECT_EQ(form.UpdateStatusTimer()->interval(), 1000);
    EXPECT_TRUE(form.UpdateStatusTimer()->isActive());
}

TEST_F(MainFormTest, RowStatesColoursAndTexts)
{
    auto form = IdleForm();
    struct Case {
        const char* name;
        std::int64_t size, onDisk;
        bool compressed, folder;
        int state;
        QColor colour;
        const char* ratio;
    };
    const QColor windowText = QApplication::palette().color(QPalette::WindowText);
    const std::vector<Case> cases = {
        {"empty", 0, 0, false, false, 0, windowText, "0 %"},
        {"emptyfolder", 0, 0, false, true, 4, windowText, "0 %"},
        {"tie", 8, 7, false, false, 1, QColor(0, 0, 128), "12 %"},
        {"saved", 8000, 3000, false, true, 5, QColor(0, 0, 128), "62 %"},
        {"attrnosaving", 4096, 4096, true, false, 2, QColor(0, 0, 255), "0 %"},
        {"attrsaving", 8192, 4096, true, true, 6, QColor(0, 0, 255), "50 %"},
        {"larger", 100, 4096, false, false, 0, windowText, "-3996 %"},
    };
    for (const Case& c : cases)
        form->AddItem(Record(c.name, c.size, c.onDisk, c.compressed, c.folder));
    for (const Case& c : cases) {
        TListItem* row = FindRow(form->List(), c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->StateIndex(), c.state) << c.name;
        EXPECT_EQ(row->TextColor(), c.colour) << c.name;
        EXPECT_EQ(row->SubItems().value(2), c.ratio) << c.name;
        const QModelIndex idx = form->List()->model()->index(row->Index(), 0);
        EXPECT_EQ(idx.data(Qt::ForegroundRole).value<QColor>(), c.colour) << c.name;
    }
    EXPECT_EQ(FindRow(form->List(), "empty")->SubItems().mid(0, 2), QStringList({"0 KB", "0 KB"}));
}

struct CompareCase {
    const char* name;
    int column;
    QStringList first; // caption, size, on disk, ratio
    bool firstFolder;
    QStringList second;
    bool secondFolder;
    int expected; // sign, ascending
};

// Keeps the test listing readable: the case is named by its test name already.
void PrintTo(const CompareCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListCompareTest : public MainFormTest, public ::testing::WithParamInterface<CompareCase> {};

TEST_P(ListCompareTest, AscendingOrder)
{
    const CompareCase& c = GetParam();
    auto row = [](const QStringList& texts, bool folder) {
        auto item = std::make_unique<TTextListItem>();
        item->CaptionText = texts.value(0);
        item->SubItemTexts = texts.mid(1);
        item->State = folder ? 4 : 0;
        return item;
    };
    auto a = row(c.first, c.firstFolder);
    auto b = row(c.second, c.secondFolder);
    auto sign = [](int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); };
    int result = 12345;
    ListCompare(nullptr, a.get(), b.get(), c.column, result);
    EXPECT_EQ(sign(result), c.expected);
    ListCompare(nullptr, b.get(), a.get(), c.column, result);
    EXPECT_EQ(sign(result), -c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ListCompareTest,
    ::testing::Values(
        CompareCase{"KbBeforeMb", 1, {"x", "9000 KB", "1 KB", "0 %"}, false, {"y", "9 MB", "1 MB", "0 %"}, false, -1},
        CompareCase{
            "SameShownSizeIsEqual", 1, {"x", "5 KB", "5 KB", "0 %"}, false, {"y", "5 KB", "4 KB", "0 %"}, false, 0},
        CompareCase{"OnDiskColumn", 2, {"x", "5 KB", "5 KB", "0 %"}, false, {"y", "5 KB", "4 KB", "0 %"}, false, 1},
        CompareCase{"FilesBeforeFolders", 0, {"zeta"}, false, {"alpha"}, true, -1},
        CompareCase{"NamesIgnoreCase", 0, {"apple"}, false, {"Banana"}, false, -1},
        CompareCase{"FoldersByName", 0, {"B"}, true, {"a"}, true, 1},
        CompareCase{
            "NegativeRatioFirst", 3, {"x", "1 KB", "1 KB", "-3 %"}, false, {"y", "1 KB", "1 KB", "0 %"}, false, -1},
        CompareCase{"OtherColumn", 4, {"x"}, false, {"y"}, true, 0}),
    [](const ::testing::TestParamInfo<CompareCase>& param) { return std::string(param.param.name); });

TEST_F(MainFormTest, LargestFirstWhateverTheArrivalOrder)
{
    auto form = IdleForm();
    std::mt19937 rng(7);
    std::vector<std::int64_t> sizes;
    for (int i = 0; i < 600; ++i)
        sizes.push_back(static_cast<std::int64_t>(rng() % 50) * (std::int64_t(1) << (10 * (1 + rng() % 3))));
    std::uniform_int_distribution<int> batch(1, 60);
    for (std::size_t at = 0; at < sizes.size();) {
        TNewItemBatch items;
        const std::size_t n = std::min<std::size_t>(batch(rng), sizes.size() - at);
        for (std::size_t k = 0; k < n; ++k, ++at)
            items.push_back(Record("f" + std::to_string(at), sizes[at], sizes[at]));
        form->AddItems(std::move(items));
    }
    TListViewEx* list = form->List();
    ASSERT_EQ(list->ItemCount(), 600);
    for (int i = 1; i < list->ItemCount(); ++i) {
        int compare = 0;
        ListCompare(list, list->Item(i - 1), list->Item(i), 1, compare);
        ASSERT_GE(compare, 0) << "row " << i;
    }
    // The same set sorted afresh shows the same sequence of size texts.
    QStringList before, after;
    for (int i = 0; i < list->ItemCount(); ++i)
        before << list->Item(i)->SubItems().value(0);
    list->Resort();
    for (int i = 0; i < list->ItemCount(); ++i)
        after << list->Item(i)->SubItems().value(0);
    EXPECT_EQ(before, after);
}

// What a row shows, as the texts a comparison of shown rows reads.
static TRowTexts Shown(const TListItem* row)
{
    TRowTexts t;
    t.Caption = TMainForm::RowName(row);
    t.SizeText = row->SubItems().value(0).toStdString();
    t.OnDiskText = row->SubItems().value(1).toStdString();
    t.RatioText = row->SubItems().value(2).toStdString();
    t.IsFolder = (row->StateIndex() & densora::report::kRowFolder) != 0;
    return t;
}

TEST_F(MainFormTest, WindowRowsCarryTheBuiltRowAndCompareAsTheirTextsDo)
{
    // Each row keeps of the row the core built the name's exact bytes (also
    // where they do not decode), the keys of the texts the row shows and its
    // state; and comparing two rows by their keys answers as comparing the
    // texts they show does.
    auto form = IdleForm();
    const std::string odd = "odd\xff name";
    TNewItemBatch items;
    items.push_back(Record(odd, 9000 * 1024, 4000 * 1024));
    items.push_back(Record("b", 9 << 20, 9 << 20, true));
    items.push_back(Record("dir", 5000, 1000, false, true));
    items.push_back(Record("A", 100, 4096));
    form->AddItems(std::move(items));
    TListViewEx* list = form->List();
    ASSERT_EQ(list->ItemCount(), 4);
    for (int i = 0; i < list->ItemCount(); ++i) {
        const TListItem* row = list->Item(i);
        const TScanRow* entry = AsScanRow(row);
        ASSERT_NE(entry, nullptr);
        const densora::report::SortKeys shown = densora::report::SortKeysOf(
            densora::report::ColumnTexts{row->SubItems().value(0).toStdString(), row->SubItems().value(1).toStdString(),
                                         row->SubItems().value(2).toStdString()});
        for (int c = 1; c <= 3; ++c) {
            EXPECT_EQ(entry->Key(c).unit, shown.Of(c).unit) << "column " << c;
            EXPECT_EQ(entry->Key(c).number, shown.Of(c).number) << "column " << c;
        }
        EXPECT_EQ(entry->IsFolder(), (row->StateIndex() & densora::report::kRowFolder) != 0);
    }
    const TListItem* oddRow = nullptr;
    for (int i = 0; i < list->ItemCount(); ++i)
        if (TMainForm::RowName(list->Item(i)) == odd)
            oddRow = list->Item(i);
    ASSERT_NE(oddRow, nullptr);
    EXPECT_EQ(oddRow->StateIndex(), 1);
    for (long column = 0; column <= 4; ++column) {
        for (int i = 0; i < list->ItemCount(); ++i) {
            for (int j = 0; j < list->ItemCount(); ++j) {
                const TListItem* a = list->Item(i);
                const TListItem* b = list->Item(j);
                int compare = 0;
                ListCompare(list, a, b, column, compare);
                const int expected = ListCompareRows(Shown(a), Shown(b), static_cast<int>(column));
                EXPECT_EQ((compare > 0) - (compare < 0), (expected > 0) - (expected < 0))
                    << "column " << column << ": " << TMainForm::RowName(a) << " / " << TMainForm::RowName(b);
            }
        }
    }
}

TEST_F(MainFormTest, ALargeListGathersRowsAndMergesThemInOrderKeepingTheSelection)
{
    // Past a size the rows of a batch wait for the merge timer instead of
    // going in one by one batch: they must all arrive, in order, with the
    // selected row still selected and the window's comparison honoured.
    auto form = IdleForm();
    std::mt19937 rng(11);
    const auto batchOf = [&](int from, int count) {
        TNewItemBatch items;
        for (int i = from; i < from + count; ++i) {
            const auto size = static_cast<std::int64_t>(rng() % 900) * (std::int64_t(1) << (10 * (1 + rng() % 3)));
            items.push_back(Record("f" + std::to_string(i), size, size / 2));
        }
        return items;
    };
    form->AddItems(batchOf(0, 30000));
    TListViewEx* list = form->List();
    ASSERT_EQ(list->ItemCount(), 30000);
    TListItem* chosen = list->Item(12345);
    list->SetSelected(chosen, true);
    const QString chosenName = chosen->Caption();
    for (int b = 0; b < 4; ++b)
        form->AddItems(batchOf(30000 + b * 2500, 2500));
    EXPECT_LT(list->ItemCount(), 40000); // gathered, not yet merged
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (list->ItemCount() < 40000 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(list->ItemCount(), 40000);
    for (int i = 1; i < list->ItemCount(); ++i) {
        int compare = 0;
        ListCompare(list, list->Item(i - 1), list->Item(i), 1, compare);
        ASSERT_GE(compare, 0) << "row " << i;
    }
    ASSERT_EQ(list->SelCount(), 1);
    EXPECT_EQ(list->Selected()->Caption(), chosenName);
    EXPECT_EQ(list->Item(list->Selected()->Index()), list->Selected()); // its position is kept up to date
}

TEST_F(MainFormTest, MenusCaptionsAndHints)
{
    auto form = IdleForm();
    struct Entry {
        QAction* action;
        const char* caption;
        const char* statusTip;
    };
    const std::vector<Entry> entries = {
        {form->ScanAction, "&Open Folder...", "Select Folder for which the compression ratio should be calculated."},
        {form->RefreshAction, "&Refresh          F5", "Refresh data of current folder"},
        {form->ListViewPrint, "&Print List         Ctrl+P", "Print the contents of this list"},
        {form->FileExitAction, "E&xit                 Alt+F4", "Quits the application"},
        {form->ListViewCopy1, "&Copy List to Clipboard", "Copy the list Content to the Clipboard"},
        {form->ReademFileAction, "&Contents        F1", "Opens the Help file"},
        {form->AboutAction1, "&About...", "Show About dialog"},
        {form->CompressMenuItem, "&COMPRESS", "Compress selected items"},
        {form->DecompressMenuItem, "&DECOMPRESS", "Decompress selected items"},
    };
    for (const Entry& e : entries) {
        ASSERT_NE(e.action, nullptr) << e.caption;
        EXPECT_EQ(e.action->text(), e.caption);
        EXPECT_EQ(e.action->statusTip(), e.statusTip) << e.caption;
    }
    EXPECT_EQ(form->FileExitAction->toolTip(), "Exit");
    EXPECT_EQ(form->CompressMenuItem->data().toInt(), 1);
    EXPECT_EQ(form->DecompressMenuItem->data().toInt(), -1);

    QStringList menus;
    for (QAction* a : form->menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, QStringList({"&File", "&Edit", "&Go", "&Help"}));
    QStringList file;
    for (QAction* a : form->menuBar()->actions().at(0)->menu()->actions())
        file << (a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(file, QStringList({"&Open Folder...", "&Refresh          F5", "-", "&Print List         Ctrl+P", "-",
                                 "E&xit                 Alt+F4"}));

    TListViewEx* list = form->List();
    EXPECT_EQ(list->objectName(), "List");
    EXPECT_EQ(form->objectName(), "MainForm");
    const std::vector<std::tuple<QString, int, Qt::Alignment>> columns = {{"Name", 170, Qt::AlignLeft},
                                                                          {"Size", 70, Qt::AlignRight},
                                                                          {"Compresed", 70, Qt::AlignRight},
                                                                          {"Ratio", 40, Qt::AlignRight}};
    ASSERT_EQ(list->ColumnCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(list->Column(i).Caption, std::get<0>(columns[static_cast<std::size_t>(i)]));
        // The designed widths are the least; a wider font widens the figures.
        EXPECT_GE(list->Column(i).Width, std::get<1>(columns[static_cast<std::size_t>(i)]));
        EXPECT_EQ(list->Column(i).Alignment, std::get<2>(columns[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);

    auto* caption = form->findChild<QLabel*>("Label4");
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(caption->text(), "Compressed:");
    EXPECT_TRUE(caption->font().bold());
    EXPECT_EQ(caption->pos(), QPoint(117, 27));
    EXPECT_EQ(form->RatioLabel()->y(), 27);
    EXPECT_GE(form->RatioLabel()->x(), 315);
    EXPECT_GT(form->CompressedLabel()->x(), caption->geometry().right());
    EXPECT_FALSE(form->RatioLabel()->font().bold());
}

TEST_F(MainFormTest, EveryMenuEntryShowsAPicture)
{
    auto form = IdleForm();
    int entries = 0;
    for (QAction* menu : form->menuBar()->actions()) {
        ASSERT_NE(menu->menu(), nullptr);
        for (QAction* entry : menu->menu()->actions()) {
            if (entry->isSeparator())
                continue;
            ++entries;
            EXPECT_FALSE(entry->icon().isNull()) << entry->text().toStdString();
            EXPECT_TRUE(entry->isIconVisibleInMenu()) << entry->text().toStdString();
        }
    }
    EXPECT_EQ(entries, 10);
}

TEST_F(MainFormTest, HintUnderTheMouseGoesToTheStatusPanelWhileIdle)
{
    auto form = IdleForm();
    // This is the event Qt sends when the mouse rests on an action. Sending it directly tests the
    // window's part without a real mouse.
    QStatusTipEvent tip(form->ReademFileAction->statusTip());
    QApplication::sendEvent(form.get(), &tip);
    form->UpdateStatus();
    EXPECT_EQ(form->StatusPanel()->text(), "Opens the Help file");
    // The braces matter: with round brackets the line would declare a function. An empty tip means
    // that the mouse has left the entry, and the panel must go back to the file system text.
    QStatusTipEvent none{QString()};
    QApplication::sendEvent(form.get(), &none);
    form->UpdateStatus();
    EXPECT_TRUE(form->StatusPanel()->text().startsWith("File System: "));
}

TEST_F(MainFormTest, HoveringAMenuEntryShowsItsLongHintAtTheNextTick)
{
    auto form = IdleForm();
    QMenu* file = form->menuBar()->actions().at(0)->menu();
    // popup() returns at once, whereas exec() would block until the menu closes.
    file->popup(form->mapToGlobal(QPoint(10, 10)));
    // The menu must be on screen before the entry has a usable position and the mouse move can
    // reach it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(file));
    QTest::mouseMove(file, file->actionGeometry(form->FileExitAction).center());
    // Waits up to 5 seconds, 500 times 10 ms, but stops as soon as the hint arrives.
    for (int i = 0; i < 500 && form->CurrentHint().isEmpty(); ++i)
        QTest::qWait(10);
    EXPECT_EQ(form->CurrentHint(), "Quits the application");
    // The event only stores the hint; it reaches the panel with the next status update.
    form->UpdateStatus();
    EXPECT_EQ(form->StatusPanel()->text(), "Quits the application");
    file->hide();
    for (int i = 0; i < 500 && !form->CurrentHint().isEmpty(); ++i)
        QTest::qWait(10);
    EXPECT_TRUE(form->CurrentHint().isEmpty());
}

TEST_F(MainFormTest, CtrlASelectsAllButAAloneDoesNot)
{
    auto form = IdleForm();
    for (const char* name : {"one", "two", "three", "four"})
        form->AddItem(Record(name, 1000, 1000));
    TListViewEx* list = form->List();
    list->setFocus();
    QTest::keyClick(list, Qt::Key_A);
    // A plain letter goes to the view's key search, which may well select a row, so the test asks
    // only that not all four are selected.
    EXPECT_LT(list->SelCount(), 4);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(list->SelCount(), 4);
    // Without clearing, the four rows selected before would make the last check pass by
    // themselves.
    list->ClearSelection();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(list->SelCount(), 4);
}

TEST_F(MainFormTest, F1WithoutAHelpFileDoesNothing)
{
    auto form = IdleForm();
    // With a help file present F1 would rightly open it, so the test has nothing to check and
    // skips.
    for (const QString& candidate : form->HelpFileCandidates())
        if (QFileInfo::exists(candidate))
            GTEST_SKIP() << "a help file lies beside the test program";
    QTest::keyClick(form->List(), Qt::Key_F1);
    form->ReademFileAction->trigger();
    EXPECT_TRUE(opened.empty());
}

// Enough files for several hand-offs, so the worker can be caught waiting in one.
struct BigFixture {
    densora::test::TempTree dir{"app"};
    explicit BigFixture(int files = 3000)
    {
        // The contents are 0 to 6 bytes long, since it is the number of entries that causes
        // several hand-offs and not their size.
        for (int i = 0; i < files; ++i)
            dir.File("f" + std::to_string(i), static_cast<std::size_t>(i % 7));
    }
};

TEST_F(MainFormTest, F5WhileTheWorkerWaitsInAHandOffRestartsAtOnce)
{
    // A tree far bigger than what the old worker has walked when F5 comes: a
    // restart that waited for its walk, or let its rows through, shows here.
    BigFixture big;
    // Adds 200 folders with 20 files each. These 4000 files lengthen the walk but add only 200
    // rows.
    for (int d = 0; d < 200; ++d)
        for (int f = 0; f < 20; ++f)
            big.dir.File("d" + std::to_string(d) + "/g" + std::to_string(f), 1);
    TMainForm form(big.dir.Root());
    form.show();
    // Makes the moment certain: F5 comes while a hand-off is pending, not by chance before or
    // after one.
    ASSERT_TRUE(WaitForBlockedWorker(form));
    // This reference keeps the old scan alive after the window has let go of it, so that its state
    // can still be asked.
    std::shared_ptr<TScan> old = ActiveScan();
    ASSERT_NE(old, nullptr);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);

    // The window does not wait for the old worker: the rows go at once, the
    // old worker is told to stop and the new one is active.
    int clears = 0;
    // Counts how often the list is emptied, which shows that one key press causes one restart.
    QObject::connect(form.List()->model(), &QAbstractItemModel::modelAboutToBeReset, [&] { ++clears; });
    QTest::keyClick(form.List(), Qt::Key_F5);
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(old->Terminated());
    EXPECT_NE(ActiveScan(), old);
    EXPECT_NE(ActiveScan(), nullptr);
    EXPECT_EQ(form.Folder(), big.dir.Root() + "/");
    // It stops walking: it ends although nobody serves its hand-offs.
    old->WaitFor();
    EXPECT_TRUE(old->Finished());
    old.reset();
    ASSERT_TRUE(WaitForScanEnd());
    // Exactly the new scan's rows: nothing of the old one came through.
    EXPECT_EQ(form.List()->ItemCount(), 3000 + 200);
    // The busy cursor must be gone after the restart too; one set twice and restored once would
    // remain here.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // Shift+F5 refreshes too, once.
    QTest::keyClick(form.List(), Qt::Key_F5, Qt::ShiftModifier);
    EXPECT_EQ(clears, 2);
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(form.List()->ItemCount(), 3000 + 200);
}

TEST_F(MainFormTest, ClosingDuringAScanEndsTheWorker)
{
    BigFixture big;
    auto form = std::make_unique<TMainForm>(big.dir.Root());
    form->show();
    ASSERT_TRUE(WaitForBlockedWorker(*form));
    // A weak reference does not keep the scan alive. Once it has expired, the last owner is gone,
    // including any reference the worker itself held.
    std::weak_ptr<TScan> worker = ActiveScan();
    form->close();
    // The worker has ended altogether, not merely said it finished: the
    // program may end right after its window.
    EXPECT_EQ(ActiveScan(), nullptr);
    EXPECT_TRUE(worker.expired());
    form.reset();
    // Delivers whatever was still queued for the window, which must do no harm now that the window
    // is gone.
    QCoreApplication::processEvents();
}

TEST_F(MainFormTest, DestroyingTheWindowDuringAScanEndsTheWorker)
{
    BigFixture big;
    auto form = std::make_unique<TMainForm>(big.dir.Root());
    form->show();
    ASSERT_TRUE(WaitForBlockedWorker(*form));
    std::weak_ptr<TScan> worker = ActiveScan();
    // The window goes without close() being called, so the destructor alone has to end the blocked
    // worker.
    form.reset();
    EXPECT_EQ(ActiveScan(), nullptr);
    EXPECT_TRUE(worker.expired());
    QCoreApplication::processEvents();
}

} // namespace
