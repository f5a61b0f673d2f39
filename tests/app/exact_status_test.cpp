// The window's status text after a scan says what the figures lack: folders
// that could not be read, and sizes on disk that are only estimates.
#include "app/MainForm.h"
#include "report/RowBuilder.h"
#include "support/LoopMount.h"
#include "support/ScanWait.h"
#include "support/TempTree.h"
#include "support/TestApplication.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using densora::test::WaitForScanEnd;

namespace {

// Gives up capabilities for good (each test runs in a process of its own).
bool DropCapabilities(std::initializer_list<cap_value_t> which)
{
    cap_t caps = cap_get_proc();
    const std::vector<cap_value_t> list(which);
    const bool ok = cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(list.size()), list.data(), CAP_CLEAR) == 0 &&
                    cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(list.size()), list.data(), CAP_CLEAR) == 0 &&
                    cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
}

// Lowers a capability from the effective set for as long as it lives; it
// stays permitted, so the file system mounted for the test can be unmounted.
class Lowered final {
public:
    explicit Lowered(cap_value_t cap) : cap_(cap) { ok_ = Set(CAP_CLEAR); }
    ~Lowered() { Set(CAP_SET); }
    Lowered(const Lowered&) = delete;
    Lowered& operator=(const Lowered&) = delete;
    [[nodiscard]] bool Ok() const noexcept { return ok_; }

private:
    bool Set(cap_flag_value_t value)
    {
        cap_t caps = cap_get_proc();
        const bool done = cap_set_flag(caps, CAP_EFFECTIVE, 1, &cap_, value) == 0 && cap_set_proc(caps) == 0;
        cap_free(caps);
        return done;
    }
    cap_value_t cap_;
    bool ok_ = false;
};

void SaveShot(QWidget& w, const char* name)
{
    if (const char* dir = std::getenv("DENSORA_SHOTS"))
        w.grab().save(QString::fromUtf8(dir) + "/" + name);
}

} // namespace

TEST(ExactStatus, UnreadableFoldersAreCountedInTheStatusText)
{
    densora::test::TestApplication();
    densora::test::TempTree t{"status"};
    t.File("readable/data", 5000);
    t.File("locked/one/hidden", 7000);
    t.File("locked2/hidden", 7000);
    t.File("top", 100);
    ASSERT_EQ(::chmod(t.Path("locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(t.Path("locked2").c_str(), 0), 0);
    // Root reads every folder; without these it is refused like anyone.
    if (::geteuid() == 0) {
        ASSERT_TRUE(DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}));
    }
    TMainForm form(t.Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    const QString text = form.StatusPanel()->text();
    EXPECT_TRUE(text.endsWith(QStringLiteral(")    2 folders could not be read"))) << text.toStdString();
    EXPECT_TRUE(text.startsWith(QStringLiteral("File System: "))) << text.toStdString();
    // The tip says why: the window could not raise its read-all capability.
    EXPECT_TRUE(form.StatusPanel()->toolTip().contains(QStringLiteral("read without CAP_DAC_READ_SEARCH")))
        << form.StatusPanel()->toolTip().toStdString();
    SaveShot(form, "unreadable.png");

    // The next scan starts afresh: once they are readable, no word of them.
    ASSERT_EQ(::chmod(t.Path("locked").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(t.Path("locked2").c_str(), 0755), 0);
    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    EXPECT_FALSE(form.StatusPanel()->text().contains(QStringLiteral("could not be read")))
        << form.StatusPanel()->text().toStdString();
    EXPECT_FALSE(form.StatusPanel()->toolTip().contains(QStringLiteral("CAP_DAC_READ_SEARCH")));
}

TEST(ExactStatus, EstimatesOnBtrfsAreSaidSo)
{
    densora::test::TestApplication();
    using namespace densora::test;
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 0, "compress=zstd");
    {
        std::ofstream out(m.Path("text"));
        for (int i = 0; i < 20000; ++i)
            out << "a line of text that compresses\n";
    }
    m.Sync();
    // An ordinary user's lot: no tree search, no helper.
    const Lowered admin(CAP_SYS_ADMIN);
    ASSERT_TRUE(admin.Ok());
    TMainForm form(m.Root());
    form.MeasureOptions.ProbePath = "none";
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    EXPECT_EQ(form.StatusPanel()->text(),
              QStringLiteral("File System: btrfs    (Supports file based compression; sizes on disk are estimates)"));
    EXPECT_TRUE(form.StatusPanel()->toolTip().contains(QStringLiteral("densora-btrfs-probe")));
    SaveShot(form, "estimates.png");
}

TEST(ExactStatus, AHelperThatNeverAnswersIsGivenUpOnAndTheTipSaysSo)
{
    densora::test::TestApplication();
    using namespace densora::test;
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 0, "compress=zstd");
    {
        std::ofstream out(m.Path("text"));
        for (int i = 0; i < 20000; ++i)
            out << "a line of text that compresses\n";
    }
    // A stand-in for the helper that takes its input and never reads it.
    const std::string silent = m.Path("silent-helper");
    {
        std::ofstream out(silent);
        out << "#!/bin/sh\nexec sleep 600\n";
    }
    ASSERT_EQ(::chmod(silent.c_str(), 0755), 0);
    m.Sync();
    const Lowered admin(CAP_SYS_ADMIN);
    ASSERT_TRUE(admin.Ok());
    TMainForm form(m.Root());
    form.MeasureOptions.ProbePath = silent;
    form.MeasureOptions.ProbeTimeoutMs = 300;
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    EXPECT_EQ(form.StatusPanel()->text(),
              QStringLiteral("File System: btrfs    (Supports file based compression; sizes on disk are estimates)"));
    const QString tip = form.StatusPanel()->toolTip();
    EXPECT_TRUE(tip.contains(QString::fromUtf8(densora::report::kProbeSilentNote))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("missing"))) << tip.toStdString();
}

TEST(ExactStatus, DataNotYetWrittenOutIsSaidToBeAnEstimate)
{
    densora::test::TestApplication();
    using namespace densora::test;
    MOUNT_OR_SKIP(m, LoopFs::Btrfs, 0, "compress=zstd");
    m.Sync();
    {
        std::ofstream out(m.Path("fresh"));
        for (int i = 0; i < 20000; ++i)
            out << "a line of text that compresses\n";
    }
    // Root: exact figures, but the data is still in memory.
    TMainForm form(m.Root());
    form.show();
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    if (!form.StatusPanel()->text().contains(QStringLiteral("estimates")))
        GTEST_SKIP() << "the kernel wrote the file out before the scan could see it in memory";
    EXPECT_EQ(form.StatusPanel()->text(),
              QStringLiteral("File System: btrfs    (Supports file based compression; sizes on disk are estimates)"));
    const QString tip = form.StatusPanel()->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("estimates for 1 file: their data is not written to disk yet")))
        << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("densora-btrfs-probe"))) << tip.toStdString();
    SaveShot(form, "unsettled.png");

    // Written out: F5 gives exact figures, and nothing more is said.
    m.Sync();
    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(WaitForScanEnd());
    form.UpdateStatus();
    EXPECT_EQ(form.StatusPanel()->text(), QStringLiteral("File System: btrfs    (Supports file based compression)"));
    EXPECT_TRUE(form.StatusPanel()->toolTip().isEmpty()) << form.StatusPanel()->toolTip().toStdString();
}
