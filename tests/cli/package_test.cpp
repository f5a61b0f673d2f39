// The .deb that the build makes: built with CPack into a scratch folder,
// unpacked with dpkg -x into a scratch root, and checked there as a user's
// machine would see it: the programs run from their installed place, every
// file is where the desktop and man look for it, and the desktop entry,
// AppStream data, manual pages and completion pass their own tools.
#include "cli/CliRun.h"
#include "support/LoopMount.h"
#include "support/ProjectVersion.h"
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace densora::test;
namespace fs = std::filesystem;

namespace {

std::string FindDeb(const std::string& folder)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".deb")
            return e.path().string();
    return {};
}

class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new TempTree("package");
        // ctest makes the package once (the package_build step) before these
        // tests; run alone, the test makes it there itself.
        const std::string out = std::string(DENSORA_BINARY_DIR) + "/package-test";
        deb_ = FindDeb(out);
        if (deb_.empty()) {
            const ProgramResult r = RunCapture({"/usr/bin/cpack", "-G", "DEB", "-B", out, "--config",
                                                std::string(DENSORA_BINARY_DIR) + "/CPackConfig.cmake"},
                                               {"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
            deb_ = FindDeb(out);
            if (r.status != 0 || deb_.empty()) {
                failure_ = "cpack failed (" + std::to_string(r.status) + "):\n" + r.out + r.err;
                return;
            }
        }
        root_ = scratch_->Path("root");
        const ProgramResult x = RunCapture({"/usr/bin/dpkg-deb", "-x", deb_, root_});
        if (x.status != 0)
            failure_ = "dpkg-deb -x failed: " + x.err;
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override
    {
        if (!failure_.empty())
            FAIL() << failure_;
    }
    static std::string Installed(const std::string& rel) { return root_ + "/usr/" + rel; }
    static std::string Field(const std::string& name)
    {
        const ProgramResult r = RunCapture({"/usr/bin/dpkg-deb", "-f", deb_, name});
        return r.status == 0 ? r.out : "(dpkg-deb -f failed: " + r.err + ")";
    }

    static TempTree* scratch_;
    static std::string deb_;
    static std::string root_;
    static std::string failure_;
};

TempTree* PackageTest::scratch_ = nullptr;
std::string PackageTest::deb_;
std::string PackageTest::root_;
std::string PackageTest::failure_;

} // namespace

TEST_F(PackageTest, InstalledCommandLineRunsFromItsPlace)
{
    const std::string cli = Installed("bin/densora-cli");
    const auto [product, file] = ProjectVersions();
    const ProgramResult version = RunDensoraCli({"--version"}, cli);
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "densora-cli " + product + "   (" + file + ")\n");

    TempTree t("packagereport");
    t.File("a/b", 30000);
    t.File("c", 1000);
    const ProgramResult report = RunDensoraCli({"report", "--format", "tsv", t.Root()}, cli);
    ASSERT_EQ(report.status, 0) << report.err;
    const auto lines = TextLines(report.out);
    ASSERT_EQ(lines.size(), 4u) << report.out;
    EXPECT_EQ(SplitText(lines.back(), '\t')[2], "31000");
}

TEST_F(PackageTest, FilesAreInTheirStandardPlaces)
{
    for (const char* rel : {
             "bin/densora",
             "bin/densora-cli",
             "share/densora/Densora.html", // where the window looks: bin/../share/densora
             "share/applications/com.voxsoftware.Densora.desktop",
             "share/metainfo/com.voxsoftware.Densora.metainfo.xml",
             "share/icons/hicolor/scalable/apps/densora.svg",
             "share/man/man1/densora.1.gz",
             "share/man/man1/densora-cli.1.gz",
             "share/bash-completion/completions/densora-cli",
             "share/kio/servicemenus/densora-servicemenu.desktop",
             "share/doc/densora/densora-cli.schema.json",
         }) {
        struct stat st {};
        EXPECT_EQ(::stat(Installed(rel).c_str(), &st), 0) << rel;
    }
    struct stat st {};
    ASSERT_EQ(::stat(Installed("bin/densora-cli").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(PackageTest, DependenciesComeFromTheSharedLibraries)
{
    const std::string depends = Field("Depends");
    // dpkg-shlibdeps names the libraries' packages with versions; setcap is
    // the one dependency by hand, for the post-install step.
    for (const char* package : {"libc6 (>=", "libcap2 (>=", "libqt6svg6 (>=", "libqt6widgets6 (>=",
                                "libstdc++6 (>=", "libcap2-bin"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    EXPECT_EQ(Field("Package"), "densora\n");
    EXPECT_EQ(Field("Version"), ProjectVersions().second + "\n");
}

TEST_F(PackageTest, DesktopEntryAndAppStreamDataPassTheirValidators)
{
    const std::string desktop = Installed("share/applications/com.voxsoftware.Densora.desktop");
    const ProgramResult d = RunCapture({"/usr/bin/desktop-file-validate", desktop});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out.find("error"), std::string::npos) << d.out;
    const std::string text = ReadWholeFile(desktop);
    for (const char* line : {"\nExec=densora %f\n", "\nMimeType=inode/directory;\n",
                             "\nCategories=Utility;System;FileTools;\n", "\nIcon=densora\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;

    const std::string metainfo = Installed("share/metainfo/com.voxsoftware.Densora.metainfo.xml");
    const ProgramResult a = RunCapture({"/usr/bin/appstreamcli", "validate", "--no-net", "--no-color", metainfo});
    EXPECT_EQ(a.status, 0) << a.out << a.err;
    const std::string xml = ReadWholeFile(metainfo);
    EXPECT_NE(xml.find("<release version=\"" + ProjectVersions().second + "\""), std::string::npos) << xml;
}

TEST_F(PackageTest, ManualPagesRenderWithoutWarnings)
{
    for (const char* page : {"share/man/man1/densora.1.gz", "share/man/man1/densora-cli.1.gz"}) {
        // Warnings go to stderr; the rendered page is thrown away here.
        const ProgramResult r = RunCapture(
            {"/bin/sh", "-c", "MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null; echo \"status $?\"", "sh",
             Installed(page)},
            {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", "MANWIDTH=80"});
        EXPECT_EQ(r.out, "status 0\n") << page;
        const ProgramResult text =
            RunCapture({"/usr/bin/man", "-l", Installed(page)}, {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", "MANWIDTH=80"});
        for (const char* section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"})
            EXPECT_NE(text.out.find(section), std::string::npos) << page << ": " << section;
    }
}

// What bash offers after the words typed so far, with the installed
// completion and bash-completion's helpers.
std::string Completions(const std::string& root, const std::string& line, const std::string& cwd)
{
    const ProgramResult r = RunCapture(
        {"/bin/bash", "-c",
         "source /usr/share/bash-completion/bash_completion || exit 3\n"
         "source \"$1\" || exit 4\n"
         "cd \"$3\" || exit 5\n"
         "COMP_LINE=$2; COMP_POINT=${#COMP_LINE}\n"
         "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
         "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
         "_densora_cli densora-cli \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n",
         "bash", root + "/usr/share/bash-completion/completions/densora-cli", line, cwd},
        {"LC_ALL=C", "PATH=/usr/bin:/bin", "HOME=/nonexistent"});
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
}

TEST_F(PackageTest, BashCompletesCommandsOptionsAndFolders)
{
    if (::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_FAIL() << "bash-completion is not installed (./dev installs it)";
    TempTree t("completion");
    t.Dir("folder-one");
    t.Dir("folder-two");
    t.File("file-one", 1);
    struct Case {
        const char* line;
        const char* expected;
    };
    const Case cases[] = {
        {"densora-cli ", "compress\ndecompress\nestimate\nreport\n"},
        {"densora-cli re", "report\n"},
        {"densora-cli --v", "--version\n"},
        {"densora-cli report --fo", "--format\n"},
        {"densora-cli report --format ", "json\ntext\ntsv\n"},
        {"densora-cli report --sort n", "name\n"},
        {"densora-cli report -", "--\n--ascending\n--bytes\n--descending\n--exclude\n--format\n--help\n"
                                 "--one-file-system\n--quiet\n--si\n--sort\n--threads\n--verbose\n-b\n-h\n-q\n-v\n-x\n"},
        {"densora-cli report fo", "folder-one\nfolder-two\n"},       // folders only
        {"densora-cli report --format json f", "folder-one\nfolder-two\n"},
        {"densora-cli compress f", "file-one\nfolder-one\nfolder-two\n"}, // files too
    };
    for (const Case& c : cases)
        EXPECT_EQ(Completions(root_, c.line, t.Root()), c.expected) << c.line;
}

// The post-install step gives the size probe its capability, and does
// nothing (successfully) where the package holds no probe.
TEST_F(PackageTest, PostInstallGivesTheProbeItsCapability)
{
    const std::string control = scratch_->Path("control");
    ASSERT_EQ(RunCapture({"/usr/bin/dpkg-deb", "-e", deb_, control}).status, 0);
    const std::string postinst = ReadWholeFile(control + "/postinst");
    const std::string probe = "/usr/libexec/densora/densora-btrfs-probe";
    ASSERT_NE(postinst.find("probe=\"" + probe + "\""), std::string::npos) << postinst;
    struct stat st {};
    ASSERT_EQ(::stat((control + "/postinst").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    if (::geteuid() != 0)
        GTEST_SKIP() << "setting a file capability needs root";
    // The same script, pointed at a stand-in in the scratch folder.
    const std::string standIn = scratch_->Path("probe");
    fs::copy_file("/bin/true", standIn);
    std::string script = postinst;
    script.replace(script.find(probe), probe.size(), standIn);
    const std::string copy = scratch_->Path("postinst");
    std::ofstream(copy) << script;
    const std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    const ProgramResult r = RunCapture({"/bin/sh", copy, "configure"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    const ProgramResult caps = RunCapture({"/usr/sbin/getcap", standIn}, env);
    if (caps.out.empty() && !r.err.empty())
        GTEST_SKIP() << "this file system keeps no file capabilities: " << r.err;
    EXPECT_NE(caps.out.find("cap_sys_admin=ep"), std::string::npos) << caps.out << caps.err;

    fs::remove(standIn);
    const ProgramResult none = RunCapture({"/bin/sh", copy, "configure"}, env);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.err, "");
}
