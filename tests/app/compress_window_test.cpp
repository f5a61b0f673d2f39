// The window's compress and decompress as a job on a worker, driven as a user
// drives it: rows selected, the context menu opened by the menu key or the
// mouse and the entry chosen in the real menu by keys, Esc, F5, closing the
// window. On a real btrfs (and ntfs-3g, ext4) image mounted on a loop
// device; skipped without root.
#include "app/CompressRunner.h"
#include "app/MainForm.h"
#include "app/ScanRow.h"
#include "platform/FileSystem.h"
#include "report/RowBuilder.h"
#include "support/DiskFixtures.h"
#include "support/JobWait.h"
#include "support/LoopMount.h"
#include "support/MenuDriver.h"
#include "support/ScanWait.h"
#include "support/TestApplication.h"
#include "voxutils/text/SizeText.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QLineEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <map>

using densora::test::LoopFs;
using densora::test::LoopMount;
using densora::test::WaitForCompressEnd;
using densora::test::WaitForScanEnd;

namespace {

TListItem* FindRow(TListViewEx* list, const std::string& name)
{
    for (int i = 0; i < list->ItemCount(); ++i)
        if (TMainForm::RowName(list->Item(i)) == name)
            return list->Item(i);
    return nullptr;
}

bool SmallerOnDisk(const std::string& path)
{
    std::int64_t size = 0, onDisk = 0;
    return densora::platform::MeasureFile(path, size, onDisk) && onDisk < size;
}

bool SetImmutable(const std::string& path, bool on)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    return ::close(fd) == 0 && ok;
}

struct Report {
    QString text;
    QString details;
};

class CompressWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        densora::test::TestApplication();
        ASSERT_EQ(ActiveScan(), nullptr);
    }
    void TearDown() override { EXPECT_TRUE(WaitForScanEnd()); }

    std::unique_ptr<TMainForm> Open(const std::string& folder)
    {
        auto form = std::make_unique<TMainForm>(folder);
        form->Beep = [this] { ++beeps; };
        form->ShowError = [this](const QString& text) { errors << text; };
        form->ShowRefusals = [this](const QString& text, const QString& details) {
            reports.push_back(Report{text, details});
        };
        form->show();
        EXPECT_TRUE(WaitForScanEnd());
        return form;
    }

    // A run that lasts long enough to be watched and stopped: two large rows
    // of compressible text first (the list shows the largest first), each a
    // good part of a second's work, then many small ones; their contents'
    // checksums.
    std::map<std::string, std::uint64_t> LongRun(LoopMount& mnt)
    {
        std::vector<std::string> paths{mnt.Path("big1.txt"), mnt.Path("big2.txt")};
        EXPECT_TRUE(densora::test::WriteCompressibleFile(paths[0], 160 << 20));
        EXPECT_TRUE(densora::test::WriteCompressibleFile(paths[1], 150 << 20));
        for (int i = 0; i < kSmallRows; ++i) {
            const std::string path = mnt.Path("f" + std::to_string(100 + i) + ".txt");
            EXPECT_TRUE(densora::test::WriteCompressibleFile(path, (1 << 20) + static_cast<std::uint64_t>(i) * 4096));
            paths.push_back(path);
        }
        mnt.Sync();
        return densora::test::ContentChecksums(paths);
    }
    static constexpr int kSmallRows = 30;
    static constexpr int kRows = kSmallRows + 2;
    static constexpr std::uint64_t kImageMiB = 1200;

    // Everything selected with Ctrl+A, the current row the first one, and the
    // context menu opened with the menu key; the driver chooses path.
    void MenuKeyChoose(TMainForm& form, const QStringList& path)
    {
        TListViewEx* list = form.List();
        form.activateWindow();
        list->setFocus();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        list->setCurrentIndex(list->model()->index(0, 0));
        QTest::keyClick(form.windowHandle(), Qt::Key_A, Qt::ControlModifier);
        ASSERT_EQ(list->SelCount(), list->ItemCount());
        driver.Choose(path);
        QTest::keyClick(form.windowHandle(), Qt::Key_Menu);
        ASSERT_TRUE(driver.Done());
    }

    // The named rows selected and the menu opened by a right click on the first.
    void RightClickChoose(TMainForm& form, const std::vector<std::string>& names, const QStringList& path)
    {
        TListViewEx* list = form.List();
        list->ClearSelection();
        for (const std::string& name : names) {
            TListItem* row = FindRow(list, name);
            ASSERT_NE(row, nullptr) << name;
            list->SetSelected(row, true);
        }
        QWidget* viewport = list->viewport();
        const QPoint at = list->visualRect(list->model()->index(list->Selected()->Index(), 0)).center();
        driver.Choose(path);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        ASSERT_TRUE(driver.Done());
    }

    densora::test::MenuDriver driver;
    int beeps = 0;
    QStringList errors;
    std::vector<Report> reports;
};

// The menu key, "&COMPRESS" in the real menu: the window's own timer keeps
// firing while the job runs (the old command held the thread for the whole
// run), the rows done show their new figures, and Esc stops the run after
// the file in hand: every file is either compressed or untouched, and the
// status says how many rows were not tried.
TEST_F(CompressWindowTest, TheWindowAnswersDuringTheRunAndEscStopsIt)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, kImageMiB);
    const auto sums = LongRun(mnt);
    auto form = Open(mnt.Root());
    ASSERT_EQ(form->List()->ItemCount(), kRows);

    int ticksDuringRun = 0;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (form->CompressRunning())
            ++ticksDuringRun;
    });
    tick.start();
    QSignalSpy rowsDone(form.get(), &TMainForm::CompressRowDone);
    QSignalSpy finished(form.get(), &TMainForm::CompressFinished);

    MenuKeyChoose(*form, {QStringLiteral("&COMPRESS")});
    ASSERT_TRUE(driver.Chosen());
    // The command returned with the job under way.
    ASSERT_TRUE(form->CompressRunning());
    EXPECT_TRUE(form->StatusPanel()->text().startsWith(QStringLiteral("Compressing ")))
        << form->StatusPanel()->text().toStdString();
    ASSERT_TRUE(rowsDone.wait(60000));
    // The status panel follows the job (at each tick of its timer): the row
    // in hand, the bytes done of all and the percentage.
    form->UpdateStatus();
    const QRegularExpression progress(QStringLiteral("^Compressing [a-z0-9.]+: .+ of .+ \\(\\d+ %\\)"));
    EXPECT_TRUE(progress.match(form->StatusPanel()->text()).hasMatch()) << form->StatusPanel()->text().toStdString();
    EXPECT_TRUE(form->CompressRunning()) << "the run was over before Esc could stop it";
    QTest::keyClick(form->windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(WaitForCompressEnd(*form));
    tick.stop();

    EXPECT_GT(ticksDuringRun, 0) << "the window's timer never fired while the job ran";
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(beeps, 0);
    mnt.Sync();
    int compressed = 0;
    for (const auto& [path, sum] : sums) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const TListItem* row = FindRow(form->List(), name);
        ASSERT_NE(row, nullptr);
        const bool smaller = SmallerOnDisk(path);
        // The row says what the file is: switched and smaller, or untouched.
        EXPECT_EQ((row->StateIndex() & 2) != 0, smaller) << name;
        compressed += smaller ? 1 : 0;
    }
    EXPECT_GE(compressed, 1);
    EXPECT_LT(compressed, kRows) << "Esc did not stop the run";
    EXPECT_EQ(densora::test::ContentChecksums([&] {
                  std::vector<std::string> p;
                  for (const auto& kv : sums)
                      p.push_back(kv.first);
                  return p;
              }()),
              sums);
    const QString stopped = QString::fromStdString("Compress stopped: " + std::to_string(kRows - compressed)) +
                            (kRows - compressed == 1 ? QStringLiteral(" selected row not tried")
                                                     : QStringLiteral(" selected rows not tried"));
    EXPECT_EQ(form->StatusPanel()->text(), stopped);
    EXPECT_EQ(form->List()->SelCount(), kRows) << "a stopped run keeps the selection";
}

// Each row shows its new figures and colour as its path is done, while the
// job still runs, and the totals follow the rows; after the run they are
// what a fresh scan (F5) finds.
TEST_F(CompressWindowTest, EachRowAndTheTotalsFollowAsItsPathIsDone)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, 400);
    ASSERT_EQ(::mkdir(mnt.Path("docs").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("docs/one.txt"), 2 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("docs/two.txt"), 3 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("a.log"), 4 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("b.log"), 1 << 20));
    ASSERT_TRUE(densora::test::WriteIncompressibleFile(mnt.Path("noise.bin"), 2 << 20));
    mnt.Sync();
    auto form = Open(mnt.Root());
    TListViewEx* list = form->List();
    const QString sizeBefore = form->SizeLabel()->text();
    const QString onDiskBefore = form->CompressedLabel()->text();

    std::vector<std::string> seen;
    QObject::connect(form.get(), &TMainForm::CompressRowDone, [&](int index) {
        ASSERT_TRUE(form->CompressRunning()) << "rows are shown as they are done, not at the end";
        const std::string path = form->CompressRunner()->Paths().at(static_cast<std::size_t>(index));
        const std::string name = path.substr(path.rfind('/') + 1);
        seen.push_back(name);
        const auto* row = AsScanRow(FindRow(list, name));
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->StateIndex() & 2, 2) << name;
        EXPECT_EQ(row->TextColor(), QColor(0, 0, 255)) << name;
        if (!row->IsFolder()) {
            std::int64_t size = 0, onDisk = 0;
            ASSERT_TRUE(densora::platform::MeasureFile(path, size, onDisk));
            EXPECT_EQ(row->OnDisk(), onDisk) << name;
        }
        // The totals are the sum of the rows as they stand now.
        std::int64_t total = 0, totalOnDisk = 0;
        for (int i = 0; i < list->ItemCount(); ++i) {
            total += AsScanRow(list->Item(i))->Size();
            totalOnDisk += AsScanRow(list->Item(i))->OnDisk();
        }
        EXPECT_EQ(form->SizeLabel()->text().toStdString(), FormatByteSize(0, total));
        EXPECT_EQ(form->CompressedLabel()->text().toStdString(), FormatByteSize(0, totalOnDisk));
        EXPECT_EQ(form->RatioLabel()->text().toStdString(), SavingText(total, totalOnDisk));
    });
    RightClickChoose(*form, {"docs", "a.log", "b.log"}, {QStringLiteral("&COMPRESS")});
    ASSERT_TRUE(WaitForCompressEnd(*form));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(form->SizeLabel()->text(), sizeBefore);
    EXPECT_NE(form->CompressedLabel()->text(), onDiskBefore) << "the totals kept the old figures";
    EXPECT_EQ(list->SelCount(), 0) << "deselected after a whole run";

    const QString onDiskAfter = form->CompressedLabel()->text();
    const QString ratioAfter = form->RatioLabel()->text();
    mnt.Sync();
    QTest::keyClick(form->windowHandle(), Qt::Key_F5);
    ASSERT_TRUE(WaitForScanEnd());
    EXPECT_EQ(form->CompressedLabel()->text(), onDiskAfter);
    EXPECT_EQ(form->RatioLabel()->text(), ratioAfter);
}

// A refused file row stops the run with the beep, as it always did; the
// rows after it are not tried, and the window names them.
TEST_F(CompressWindowTest, ARefusedFileRowStopsTheRunAndNamesTheRowsNotTried)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, 400);
    // Largest first: big.txt, zz-fail.bin, then the three small ones.
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("big.txt"), 6 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("zz-fail.bin"), 4 << 20));
    for (const char* name : {"c1.txt", "c2.txt", "c3.txt"})
        ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path(name), 1 << 20));
    mnt.Sync();
    ASSERT_TRUE(SetImmutable(mnt.Path("zz-fail.bin"), true)) << "chattr +i";
    struct Thaw {
        std::string path;
        ~Thaw() { EXPECT_TRUE(SetImmutable(path, false)); }
    } thaw{mnt.Path("zz-fail.bin")};

    auto form = Open(mnt.Root());
    std::map<std::string, QStringList> before;
    for (const char* name : {"zz-fail.bin", "c1.txt", "c2.txt", "c3.txt"})
        before[name] = FindRow(form->List(), name)->SubItems();
    RightClickChoose(*form, {"big.txt", "zz-fail.bin", "c1.txt", "c2.txt", "c3.txt"}, {QStringLiteral("&COMPRESS")});
    ASSERT_TRUE(WaitForCompressEnd(*form));

    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(form->StatusPanel()->text(),
              QStringLiteral("1 entry could not be compressed; stopped at zz-fail.bin: 3 selected rows not tried"));
    EXPECT_EQ(FindRow(form->List(), "big.txt")->StateIndex() & 2, 2);
    for (const auto& [name, texts] : before) {
        EXPECT_EQ(FindRow(form->List(), name)->SubItems(), texts) << name;
        EXPECT_EQ(FindRow(form->List(), name)->StateIndex() & 2, 0) << name;
    }
    mnt.Sync();
    for (const char* name : {"zz-fail.bin", "c1.txt", "c2.txt", "c3.txt"})
        EXPECT_FALSE(SmallerOnDisk(mnt.Path(name))) << name;
    EXPECT_EQ(form->List()->SelCount(), 5) << "the selection is kept";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].text.contains(QStringLiteral("stopped at zz-fail.bin: 3 selected rows not tried")))
        << reports[0].text.toStdString();
    for (const char* name : {"c1.txt", "c2.txt", "c3.txt"})
        EXPECT_TRUE(reports[0].details.contains(QString::fromLatin1(name) + QStringLiteral(": not tried")))
            << reports[0].details.toStdString();
    // The status keeps it at the next tick.
    form->UpdateStatus();
    EXPECT_TRUE(form->StatusPanel()->text().contains(QStringLiteral("3 selected rows not tried")));
}

// While a job runs, F5, Open Folder and a second compress wait: their
// entries are disabled and F5 starts nothing; the context menu offers Stop
// instead, and choosing it there ends the run. Afterwards all is as before.
TEST_F(CompressWindowTest, WhileAJobRunsRefreshOpenFolderAndCompressWait)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, kImageMiB);
    LongRun(mnt);
    auto form = Open(mnt.Root());
    EXPECT_FALSE(form->StopAction->isVisible());
    auto* stopButton = form->findChild<QToolButton*>(QStringLiteral("StopButton"));
    ASSERT_NE(stopButton, nullptr);
    EXPECT_FALSE(stopButton->isVisible());

    MenuKeyChoose(*form, {QStringLiteral("&COMPRESS")});
    ASSERT_TRUE(form->CompressRunning());
    for (QAction* action :
         {form->RefreshAction, form->ScanAction, form->CompressMenuItem, form->DecompressMenuItem, form->UpAction})
        EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    EXPECT_TRUE(stopButton->isVisible());
    QTest::keyClick(form->windowHandle(), Qt::Key_F5);
    EXPECT_EQ(ActiveScan(), nullptr) << "F5 started a scan under the running job";
    // Nor does moving to another folder.
    QTest::keyClick(form->windowHandle(), Qt::Key_Up, Qt::AltModifier);
    QTest::keyClick(form->windowHandle(), Qt::Key_Backspace);
    QTest::keyClick(form->windowHandle(), Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(ActiveScan(), nullptr) << "a folder was scanned under the running job";
    EXPECT_EQ(form->Folder(), mnt.Root() + "/");
    EXPECT_FALSE(form->PathEdit()->isVisible());
    form->RefreshActionExecute();
    EXPECT_EQ(ActiveScan(), nullptr);

    // The context menu again, while the first large row is in hand:
    // compress and decompress cannot be chosen, Stop can.
    ASSERT_TRUE(form->CompressRunning());
    MenuKeyChoose(*form, {QStringLiteral("&Stop\tEsc")});
    EXPECT_FALSE(driver.Enabled().contains(QStringLiteral("&COMPRESS")));
    EXPECT_FALSE(driver.Enabled().contains(QStringLiteral("&DECOMPRESS")));
    EXPECT_TRUE(driver.Chosen());
    EXPECT_TRUE(form->CompressRunner()->CancelRequested());
    ASSERT_TRUE(WaitForCompressEnd(*form));
    EXPECT_TRUE(form->StatusPanel()->text().startsWith(QStringLiteral("Compress stopped: ")))
        << form->StatusPanel()->text().toStdString();
    EXPECT_EQ(beeps, 0);

    for (QAction* action :
         {form->RefreshAction, form->ScanAction, form->CompressMenuItem, form->DecompressMenuItem, form->UpAction})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    EXPECT_FALSE(form->StopAction->isVisible());
    EXPECT_FALSE(stopButton->isVisible());
    QTest::keyClick(form->windowHandle(), Qt::Key_F5);
    EXPECT_NE(ActiveScan(), nullptr);
}

// Closing the window during a run stops the job at its next safe point; the
// window stays open and drawn until then, without holding the event loop,
// and closes once the job has ended. No file is left half switched.
TEST_F(CompressWindowTest, ClosingDuringAJobClosesOnceItHasStopped)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, kImageMiB);
    const auto sums = LongRun(mnt);
    auto form = Open(mnt.Root());
    MenuKeyChoose(*form, {QStringLiteral("&COMPRESS")});
    ASSERT_TRUE(form->CompressRunning());

    EXPECT_FALSE(form->close()) << "the close must wait for the job";
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->CompressRunner()->CancelRequested());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (form->isVisible() && std::chrono::steady_clock::now() < deadline)
        QTest::qWait(10);
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->CompressRunning());

    mnt.Sync();
    std::vector<std::string> paths;
    int compressed = 0;
    for (const auto& kv : sums) {
        paths.push_back(kv.first);
        compressed += SmallerOnDisk(kv.first) ? 1 : 0;
    }
    EXPECT_LT(compressed, kRows);
    EXPECT_EQ(densora::test::ContentChecksums(paths), sums);
}

// "Compress &with" is offered where the scan found btrfs, which has several
// algorithms, and not on ntfs-3g (one) or a file system without compression;
// whether it is, comes from the scan, not from a look at the volume.
struct OfferCase {
    const char* name;
    LoopFs fs;
    bool offered;
};

class CompressWithOffer : public CompressWindowTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(CompressWithOffer, OfferedWhereThereIsAChoice)
{
    MOUNT_OR_SKIP(mnt, GetParam().fs);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("a.txt"), 64 << 10));
    mnt.Sync();
    auto form = Open(mnt.Root());
    RightClickChoose(*form, {"a.txt"}, {});
    EXPECT_EQ(driver.Shown().contains(QStringLiteral("Compress &with")), GetParam().offered)
        << driver.Shown().join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(driver.Shown().contains(QStringLiteral("&COMPRESS")));
    EXPECT_FALSE(form->CompressRunning());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CompressWithOffer,
                         ::testing::Values(OfferCase{"Btrfs", LoopFs::Btrfs, true},
                                           OfferCase{"Ntfs3g", LoopFs::Ntfs3g, false},
                                           OfferCase{"Ext4", LoopFs::Ext4, false}),
                         [](const ::testing::TestParamInfo<OfferCase>& param) {
                             return std::string(param.param.name);
                         });

std::string CompressionProperty(const std::string& path)
{
    char value[64] = {};
    const ssize_t n = ::getxattr(path.c_str(), "btrfs.compression", value, sizeof value - 1);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

// Each choice of "Compress &with" runs one compress with its algorithm and
// level, down to the folder's property that new files inherit; "&COMPRESS"
// keeps the default.
TEST_F(CompressWindowTest, EachChoiceCompressesWithItsAlgorithmAndLevel)
{
    using densora::platform::CompressionAlgorithm;
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs, 400);
    ASSERT_EQ(::mkdir(mnt.Path("docs").c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(mnt.Path("docs/a.txt"), 1 << 20));
    mnt.Sync();
    auto form = Open(mnt.Root());
    struct Choice {
        QStringList path;
        CompressionAlgorithm algorithm;
        int level;
        const char* property;
    };
    const Choice choices[] = {
        {{"Compress &with", "zstd &fast (1)"}, CompressionAlgorithm::Zstd, 1, "zstd:1"},
        {{"Compress &with", "&zstd (3)"}, CompressionAlgorithm::Zstd, 3, "zstd:3"},
        {{"Compress &with", "zstd &strong (9)"}, CompressionAlgorithm::Zstd, 9, "zstd:9"},
        {{"Compress &with", "zstd &max (15)"}, CompressionAlgorithm::Zstd, 15, "zstd:15"},
        {{"Compress &with", "&lzo"}, CompressionAlgorithm::Lzo, 0, "lzo"},
        {{"Compress &with", "zl&ib"}, CompressionAlgorithm::Zlib, 0, "zlib"},
        {{"&COMPRESS"}, CompressionAlgorithm::Default, 0, "zstd"},
    };
    QSignalSpy finished(form.get(), &TMainForm::CompressFinished);
    int runs = 0;
    for (const Choice& c : choices) {
        // A compressed row still offers the choice: recompressing is what it is for.
        RightClickChoose(*form, {"docs"}, c.path);
        ASSERT_TRUE(driver.Chosen()) << c.path.join(QLatin1Char('/')).toStdString();
        ASSERT_TRUE(WaitForCompressEnd(*form));
        EXPECT_EQ(finished.count(), ++runs) << "one choice, one run";
        const densora::compress::JobOptions& options = form->CompressRunner()->Options();
        EXPECT_FALSE(options.switching.decompress);
        EXPECT_EQ(options.switching.algorithm, c.algorithm) << c.path.join(QLatin1Char('/')).toStdString();
        EXPECT_EQ(options.switching.level, c.level) << c.path.join(QLatin1Char('/')).toStdString();
        EXPECT_TRUE(options.stopAtRefusedFile);
        EXPECT_EQ(beeps, 0);
        EXPECT_EQ(FindRow(form->List(), "docs")->StateIndex() & 2, 2);
        EXPECT_EQ(CompressionProperty(mnt.Path("docs")), c.property) << c.path.join(QLatin1Char('/')).toStdString();
        // "&COMPRESS" is hidden for a compressed row; decompress for the next round.
        if (&c != &choices[std::size(choices) - 1]) {
            RightClickChoose(*form, {"docs"}, {QStringLiteral("&DECOMPRESS")});
            ASSERT_TRUE(WaitForCompressEnd(*form));
            ++runs;
        }
    }
    mnt.Sync();
    EXPECT_TRUE(SmallerOnDisk(mnt.Path("docs/a.txt")));
}

} // namespace
