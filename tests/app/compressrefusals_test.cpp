// What the window's compress and decompress commands could not do reaches
// the user: a folder row whose tree holds an immutable file is switched
// everywhere else, the status panel counts the refusals, and the report names
// each path with its reason. Driven from the context menu on a real btrfs.
#include "app/MainForm.h"
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "support/JobWait.h"
#include "support/MenuDriver.h"
#include "support/ScanWait.h"
#include "support/DiskFixtures.h"
#include "support/LoopMount.h"
#include "support/TestApplication.h"
#include "voxutils/VoxUtils.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <thread>

#include "shell/qt/Zandor.h"

using densora::test::LoopFs;
using densora::test::LoopMount;

using densora::test::WaitForScanEnd;

namespace {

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

// Clears the immutable flag again however the test ends, so the image can
// be cleaned up.
struct Frozen final {
    std::vector<std::string> paths;
    ~Frozen()
    {
        for (const std::string& p : paths)
            EXPECT_TRUE(SetImmutable(p, false)) << p;
    }
    bool Add(const std::string& path)
    {
        paths.push_back(path);
        return SetImmutable(path, true);
    }
};

bool SmallerOnDisk(const std::string& path)
{
    std::int64_t size = 0, onDisk = 0;
    return densora::platform::MeasureFile(path, size, onDisk) && onDisk < size;
}

TListItem* FindRow(TListViewEx* list, const std::string& name)
{
    for (int i = 0; i < list->ItemCount(); ++i)
        if (TMainForm::RowName(list->Item(i)) == name)
            return list->Item(i);
    return nullptr;
}

struct Report {
    QString text;
    QString details;
};

class CompressRefusalsTest : public ::testing::Test {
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

    // Selects the one row and chooses the entry from its context menu, as a
    // right click of the mouse and the keys do; then waits for the run.
    void Choose(TMainForm& form, const std::string& name, const QString& entry)
    {
        TListItem* row = FindRow(form.List(), name);
        ASSERT_NE(row, nullptr) << name;
        form.List()->ClearSelection();
        form.List()->SetSelected(row, true);
        driver.Choose({entry});
        QWidget* viewport = form.List()->viewport();
        const QPoint at = form.List()->visualRect(form.List()->model()->index(row->Index(), 0)).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        ASSERT_TRUE(driver.Chosen()) << entry.toStdString();
        ASSERT_TRUE(densora::test::WaitForCompressEnd(form));
    }

    densora::test::MenuDriver driver;
    int beeps = 0;
    QStringList errors;
    std::vector<Report> reports;
};

struct TreeCase {
    const char* name;
    bool decompress;
    std::vector<const char*> frozen; // relative to the folder row
    const char* status;
};

void PrintTo(const TreeCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedInsideATree : public CompressRefusalsTest, public ::testing::WithParamInterface<TreeCase> {};

// A folder row whose tree holds immutable files among others: every other
// file is switched, the row is updated without a beep, and the status panel
// and the report say what was left as it was and why.
TEST_P(RefusedInsideATree, OthersAreSwitchedAndTheRefusalsReported)
{
    const TreeCase& c = GetParam();
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    const std::string tree = mnt.Path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0755), 0);
    const std::vector<std::string> files = {"a.txt", "b.txt", "sub/c.txt", "sub/d.txt"};
    for (const std::string& f : files)
        ASSERT_TRUE(densora::test::WriteCompressibleFile(tree + "/" + f, 1 << 20)) << f;
    if (c.decompress) {
        ASSERT_TRUE(SetFolderCompression(tree, false, true));
    }
    mnt.Sync();
    Frozen frozen;
    for (const char* f : c.frozen)
        ASSERT_TRUE(frozen.Add(tree + "/" + f)) << "chattr +i " << f;
    std::map<std::string, bool> smallerBefore;
    for (const std::string& f : files)
        smallerBefore[f] = SmallerOnDisk(tree + "/" + f);

    auto form = Open(mnt.Root());
    Choose(*form, "tree", c.decompress ? QStringLiteral("&DECOMPRESS") : QStringLiteral("&COMPRESS"));
    mnt.Sync();

    EXPECT_EQ(beeps, 0) << "a refusal inside a tree does not stop the command";
    EXPECT_TRUE(errors.isEmpty()) << errors.join(QLatin1Char('\n')).toStdString();
    for (const std::string& f : files) {
        const bool isFrozen = std::find(c.frozen.begin(), c.frozen.end(), f) != c.frozen.end();
        const bool expected = isFrozen ? smallerBefore[f] : !c.decompress;
        EXPECT_EQ(SmallerOnDisk(tree + "/" + f), expected) << f;
    }
    const TListItem* row = FindRow(form->List(), "tree");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->StateIndex() & 2, c.decompress ? 0 : 2);

    EXPECT_EQ(form->StatusPanel()->text(), QString::fromLatin1(c.status));
    // The next tick of the status display keeps the count in view.
    form->UpdateStatus();
    EXPECT_EQ(form->StatusPanel()->text(), QString::fromLatin1(c.status));

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].text.startsWith(QString::fromLatin1(c.status))) << reports[0].text.toStdString();
    const QString reason =
        QString::fromUtf8(densora::platform::CompressionStatusReason(densora::platform::CompressionStatus::ReadOnly));
    const QStringList lines = reports[0].details.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.size(), static_cast<qsizetype>(c.frozen.size())) << reports[0].details.toStdString();
    for (const char* f : c.frozen) {
        const QString line = QString::fromStdString(tree + "/" + f) + QStringLiteral(": ") + reason;
        EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nin\n" << reports[0].details.toStdString();
        EXPECT_TRUE(reports[0].text.contains(QString::fromStdString(tree + "/" + f)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedInsideATree,
    ::testing::Values(TreeCase{"CompressOne", false, {"b.txt"}, "1 entry could not be compressed"},
                      TreeCase{
                          "CompressTwoAtTwoDepths", false, {"b.txt", "sub/c.txt"}, "2 entries could not be compressed"},
                      TreeCase{"DecompressOne", true, {"sub/d.txt"}, "1 entry could not be decompressed"}),
    [](const ::testing::TestParamInfo<TreeCase>& param) { return std::string(param.param.name); });

// After a run with a refusal, a run that switches everything shows no count:
// the status panel keeps the running text, and then the file-system text
// comes back; nothing is reported.
TEST_F(CompressRefusalsTest, ARunWithoutRefusalsShowsNoCount)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    const std::string tree = mnt.Path("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_TRUE(densora::test::WriteCompressibleFile(tree + "/a.txt", 1 << 20));
    ASSERT_TRUE(densora::test::WriteCompressibleFile(tree + "/b.txt", 1 << 20));
    mnt.Sync();
    auto form = Open(mnt.Root());
    {
        Frozen frozen;
        ASSERT_TRUE(frozen.Add(tree + "/b.txt"));
        Choose(*form, "tree", QStringLiteral("&COMPRESS"));
        ASSERT_EQ(form->StatusPanel()->text(), QStringLiteral("1 entry could not be compressed"));
    }
    reports.clear();

    Choose(*form, "tree", QStringLiteral("&DECOMPRESS"));
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(reports.empty()) << reports.front().text.toStdString();
    EXPECT_TRUE(form->StatusPanel()->text().startsWith(QStringLiteral("Decompressing ")))
        << form->StatusPanel()->text().toStdString();
    form->UpdateStatus();
    EXPECT_FALSE(form->StatusPanel()->text().contains(QStringLiteral("could not be")));
    EXPECT_TRUE(form->StatusPanel()->text().startsWith(QStringLiteral("File System")))
        << form->StatusPanel()->text().toStdString();
    for (const char* f : {"a.txt", "b.txt"})
        EXPECT_FALSE(SmallerOnDisk(tree + "/" + f)) << f;
}

// A file row that cannot be switched still beeps and ends the command, as it
// always did; now the user also learns which file and why.
TEST_F(CompressRefusalsTest, ARefusedFileRowBeepsAndSaysWhy)
{
    MOUNT_OR_SKIP(mnt, LoopFs::Btrfs);
    const std::string file = mnt.Path("frozen.txt");
    ASSERT_TRUE(densora::test::WriteCompressibleFile(file, 1 << 20));
    mnt.Sync();
    Frozen frozen;
    ASSERT_TRUE(frozen.Add(file));
    auto form = Open(mnt.Root());
    const TListItem* row = FindRow(form->List(), "frozen.txt");
    ASSERT_NE(row, nullptr);
    const QStringList texts = row->SubItems();
    Choose(*form, "frozen.txt", QStringLiteral("&COMPRESS"));
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(row->SubItems(), texts);
    EXPECT_EQ(row->StateIndex() & 2, 0);
    EXPECT_EQ(form->List()->SelCount(), 1) << "the selection is kept";
    EXPECT_EQ(form->StatusPanel()->text(), QStringLiteral("1 entry could not be compressed"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].details, QString::fromStdString(file) + QStringLiteral(": ") +
                                      QString::fromUtf8(densora::platform::CompressionStatusReason(
                                          densora::platform::CompressionStatus::ReadOnly)));
    EXPECT_FALSE(SmallerOnDisk(file));
}

} // namespace
