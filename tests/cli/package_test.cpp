// The packages that the build makes (densora and densora-dbgsym): built with
// CPack into a scratch folder, checked by lintian, installed, removed and
// purged by dpkg in a throw-away root, unpacked with dpkg -x into a scratch
// root and checked there as a user's machine would see it: the
// programs run from their installed place, are hardened and find their debug
// information, every file is where the desktop and man look for it, the
// desktop entry, AppStream data, manual pages and completion pass their own
// tools, and the file manager stays the application for folders.
#include "cli/CliRun.h"
#include "support/LoopMount.h"
#include "support/ProjectVersion.h"
#include "support/TempTree.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>

using namespace densora::test;
namespace fs = std::filesystem;

namespace {

// The version the packages carry: the project's, with the packaging's revision.
std::string PackageVersion()
{
    return ProjectVersions().second + "-1";
}

// The package `name` of this version in folder (older builds may have left
// others beside it).
std::string FindDeb(const std::string& folder, const std::string& name)
{
    const std::string prefix = name + "_" + PackageVersion() + "_";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string file = e.path().filename().string();
        if (e.path().extension() == ".deb" && file.rfind(prefix, 0) == 0)
            return e.path().string();
    }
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
        deb_ = FindDeb(out, "densora");
        debugDeb_ = FindDeb(out, "densora-dbgsym");
        if (deb_.empty() || debugDeb_.empty()) {
            const ProgramResult r = RunCapture({"/usr/bin/cpack", "-G", "DEB", "-B", out, "--config",
                                                std::string(DENSORA_BINARY_DIR) + "/CPackConfig.cmake"},
                                               {"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
            deb_ = FindDeb(out, "densora");
            debugDeb_ = FindDeb(out, "densora-dbgsym");
            if (r.status != 0 || deb_.empty() || debugDeb_.empty()) {
                failure_ = "cpack failed (" + std::to_string(r.status) + "):\n" + r.out + r.err;
                return;
            }
        }
        root_ = scratch_->Path("root");
        // Both packages into one root, as a user who installs the debug
        // information has them.
        for (const std::string& deb : {deb_, debugDeb_}) {
            const ProgramResult x = RunCapture({"/usr/bin/dpkg-deb", "-x", deb, root_});
            if (x.status != 0)
                failure_ += "dpkg-deb -x " + deb + " failed: " + x.err;
        }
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
    static std::string debugDeb_;
    static std::string root_;
    static std::string failure_;
};

TempTree* PackageTest::scratch_ = nullptr;
std::string PackageTest::deb_;
std::string PackageTest::debugDeb_;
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
    // Fatal, like the line count below, because the last line is indexed afterwards. Its third
    // column must be the sum of both files: 30000 + 1000 = 31000.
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
             "share/kio/servicemenus/densora-compress-servicemenu.desktop",
             "share/file-manager/actions/densora-open.desktop",
             "share/file-manager/actions/densora-compress.desktop",
             "share/nemo/actions/densora-open.nemo_action",
             "share/nemo/actions/densora-compress.nemo_action",
             "libexec/densora/densora-compress-selection",
             "share/densora/densora-cli.schema.json",     // kept where minimal images keep it
             "share/doc/densora/densora-cli.schema.json", // a link to it
             "share/doc/densora/copyright",
             "share/doc/densora/changelog.Debian.gz",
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
    for (const char* package :
         {"libc6 (>=", "libcap2 (>=", "libqt6svg6 (>=", "libqt6widgets6 (>=", "libstdc++6 (>=", "libcap2-bin"})
        EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
    EXPECT_EQ(Field("Package"), "densora\n");
    EXPECT_EQ(Field("Version"), PackageVersion() + "\n");
    // Nothing in the package runs them; they make the volumes it measures.
    EXPECT_EQ(Field("Suggests"), "btrfs-progs, ntfs-3g\n");
    EXPECT_EQ(Field("Recommends"), "\n");
    EXPECT_EQ(Field("Maintainer"), "Vox Software <info@densora.example>\n");
}

TEST_F(PackageTest, DesktopEntryAndAppStreamDataPassTheirValidators)
{
    const std::string desktop = Installed("share/applications/com.voxsoftware.Densora.desktop");
    const ProgramResult d = RunCapture({"/usr/bin/desktop-file-validate", desktop});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out.find("error"), std::string::npos) << d.out;
    const std::string text = ReadWholeFile(desktop);
    // The window's X11 class is its application name (densora, Densora), so
    // docks group the window with its launcher.
    for (const char* line : {"\nExec=densora %f\n", "\nCategories=Utility;System;FileTools;\n", "\nIcon=densora\n",
                             "\nStartupWMClass=Densora\n"})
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
        const ProgramResult r =
            RunCapture({"/bin/sh", "-c", "MANWIDTH=80 man --warnings -l \"$1\" 2>&1 >/dev/null; echo \"status $?\"",
                        "sh", Installed(page)},
                       {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", "MANWIDTH=80"});
        EXPECT_EQ(r.out, "status 0\n") << page;
        const ProgramResult text = RunCapture({"/usr/bin/man", "-l", Installed(page)},
                                              {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", "MANWIDTH=80"});
        for (const char* section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"})
            EXPECT_NE(text.out.find(section), std::string::npos) << page << ": " << section;
    }
}

// What bash offers after the words typed so far, with the installed
// completion and bash-completion's helpers.
std::string Completions(const std::string& root, const std::string& line, const std::string& cwd)
{
    const ProgramResult r =
        RunCapture({"/bin/bash", "-c",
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
        {"densora-cli report -",
         "--\n--ascending\n--bytes\n--descending\n--exclude\n--format\n--help\n"
         "--one-file-system\n--quiet\n--si\n--sort\n--threads\n--verbose\n-b\n-h\n-q\n-v\n-x\n"},
        {"densora-cli report fo", "folder-one\nfolder-two\n"}, // folders only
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
    ASSERT_NE(postinst.find("probe=\"${DPKG_ROOT:-}" + probe + "\""), std::string::npos) << postinst;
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

// lintian, as Debian's archive runs it and with every level shown, finds no
// error and no warning in either package. The informational tags below are
// the only ones accepted, each for its reason; any other tag fails the test,
// so that a new one is looked at rather than let through.
TEST_F(PackageTest, LintianFindsNoErrorOrWarning)
{
    struct Accepted {
        const char* tag;
        const char* why;
    };
    const Accepted accepted[] = {
        {"hardening-no-fortify-functions [usr/libexec/densora/densora-btrfs-probe]",
         "the size helper is built with _FORTIFY_SOURCE=2 (ProgramsAreHardened checks its compile flags), but "
         "none of its copies has a size the compiler knows, so no checked variant is called"},
        {"package-contains-documentation-outside-usr-share-doc [usr/share/densora/Densora.html]",
         "the help page is where the window opens it from (bin/../share/densora)"},
        {"spelling-error-in-binary Compresed Compressed [usr/bin/densora-cli]",
         "the report's own heading, spelt as the program has always spelt it"},
        {"spelling-error-in-binary mor more [usr/bin/densora-cli]",
         "not a word: the compiler stores the text \" more)\" in two immediate pieces"},
        {"spelling-error-in-binary mor more [usr/bin/densora]",
         "the same text in the window, which links the report's code"},
    };
    const ProgramResult r = RunCapture({"/usr/bin/lintian", "-EvIL", "+pedantic", deb_, debugDeb_},
                                       {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/nonexistent"});
    ASSERT_NE(r.status, -1) << r.err;
    int tags = 0;
    for (const std::string& line : TextLines(r.out)) {
        // "E: package: tag details"; the rest is lintian's progress (-v).
        if (line.size() < 3 || line[1] != ':' || line[2] != ' ' ||
            std::string("EWIXPCO").find(line[0]) == std::string::npos)
            continue;
        ++tags;
        const std::size_t colon = line.find(": ", 3);
        const std::string tag = colon == std::string::npos ? line : line.substr(colon + 2);
        bool ok = false;
        if (line[0] != 'E' && line[0] != 'W')
            for (const Accepted& a : accepted)
                ok = ok || tag == a.tag;
        EXPECT_TRUE(ok) << line;
    }
    // lintian exits 0 when it found nothing worse than the level it fails on.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(tags, 0) << "lintian printed no tag at all, not even the accepted ones:\n" << r.out << r.err;
}

namespace {

// What readelf says about one ELF file.
std::string Readelf(const std::vector<std::string>& options, const std::string& file)
{
    std::vector<std::string> argv{"/usr/bin/readelf", "-W"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    const ProgramResult r = RunCapture(argv);
    return r.status == 0 ? r.out : "(readelf failed: " + r.err + ")";
}

const char* const kPrograms[] = {"bin/densora", "bin/densora-cli", "libexec/densora/densora-btrfs-probe"};

} // namespace

// Debian's hardening in every installed program: a position-independent
// executable, read-only relocations bound at start, the stack protector, and
// the checked libc calls wherever a size is known to the compiler. The size
// helper above all, since it holds CAP_SYS_ADMIN.
TEST_F(PackageTest, ProgramsAreHardened)
{
    for (const char* rel : kPrograms) {
        const std::string file = Installed(rel);
        EXPECT_NE(Readelf({"-h"}, file).find("DYN (Position-Independent Executable file)"), std::string::npos) << rel;
        const std::string dynamic = Readelf({"-d"}, file);
        EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << rel << dynamic;
        EXPECT_NE(dynamic.find("Flags: NOW PIE"), std::string::npos) << rel << dynamic;
        EXPECT_NE(Readelf({"-l"}, file).find("GNU_RELRO"), std::string::npos) << rel;
        const std::string symbols = Readelf({"--dyn-syms"}, file);
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << rel;
        // The helper makes no call whose size the compiler knows (see the
        // lintian test), so for it the flag itself is checked below.
        if (std::string(rel).find("probe") == std::string::npos) {
            EXPECT_TRUE(std::regex_search(symbols, std::regex(R"(__\w+_chk@)"))) << rel << ": no checked libc call";
        }
    }
    const std::string commands = ReadWholeFile(std::string(DENSORA_BINARY_DIR) + "/compile_commands.json");
    std::size_t probeSources = 0;
    for (const std::string& line : TextLines(commands)) {
        if (line.find("\"command\"") == std::string::npos || line.find("densora-btrfs-probe.dir") == std::string::npos)
            continue;
        ++probeSources;
        for (const char* flag : {"-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-O2"})
            EXPECT_NE(line.find(flag), std::string::npos) << flag << " missing in " << line;
    }
    EXPECT_GT(probeSources, 0u) << "no compile command of the size helper in compile_commands.json";
}

namespace {

// The checksum of a .gnu_debuglink (the CRC-32 of zlib and PNG).
std::uint32_t Crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

// The programs are stripped, and the debug package holds each one's debug
// information where gdb and eu-addr2line look for it: under its build id,
// with the checksum that the program's .gnu_debuglink names.
TEST_F(PackageTest, DebugInformationIsInItsOwnPackage)
{
    EXPECT_EQ(Field("Package"), "densora\n");
    const ProgramResult dbg = RunCapture({"/usr/bin/dpkg-deb", "-f", debugDeb_, "Package", "Depends", "Section"});
    EXPECT_EQ(dbg.out, "Package: densora-dbgsym\nDepends: densora (= " + PackageVersion() + ")\nSection: debug\n");
    for (const char* rel : kPrograms) {
        const std::string file = Installed(rel);
        const std::string sections = Readelf({"-S"}, file);
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << rel;
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << rel;
        EXPECT_EQ(sections.find(".comment"), std::string::npos) << rel;
        std::smatch m;
        const std::string notes = Readelf({"-n"}, file);
        ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]{2})([0-9a-f]+)"))) << rel << notes;
        const std::string debugFile = Installed("lib/debug/.build-id/" + m[1].str() + "/" + m[2].str() + ".debug");
        const std::string debugSections = Readelf({"-S"}, debugFile);
        EXPECT_NE(debugSections.find(".debug_info"), std::string::npos) << rel << ": " << debugFile;
        EXPECT_NE(Readelf({"-n"}, debugFile).find(m[1].str() + m[2].str()), std::string::npos) << debugFile;

        // .gnu_debuglink: the debug file's name, padding, then its CRC-32.
        const std::string link = scratch_->Path("debuglink");
        const ProgramResult dump = RunCapture(
            {"/usr/bin/objcopy", "--dump-section", ".gnu_debuglink=" + link, file, scratch_->Path("objcopy-out")});
        ASSERT_EQ(dump.status, 0) << dump.err;
        const std::string bytes = ReadWholeFile(link);
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(std::string(bytes.c_str()), m[2].str() + ".debug") << rel;
        std::uint32_t crc = 0;
        std::memcpy(&crc, bytes.data() + bytes.size() - 4, 4);
        EXPECT_EQ(crc, Crc32(ReadWholeFile(debugFile))) << rel << ": the debug file is not the one the program names";

        // An offset as a crash report gives it (from the start of the
        // program, which is position-independent) is named with its source
        // line from the debug file: main's, here.
        if (std::string(rel) == "bin/densora-cli") {
            const ProgramResult nm = RunCapture({"/usr/bin/nm", debugFile});
            std::smatch sym;
            ASSERT_TRUE(std::regex_search(nm.out, sym, std::regex("([0-9a-f]+) T main\n"))) << nm.out << nm.err;
            const ProgramResult line = RunCapture({"/usr/bin/addr2line", "-f", "-e", debugFile, "0x" + sym[1].str()});
            EXPECT_EQ(line.out.rfind("main\n", 0), 0u) << line.out << line.err;
            EXPECT_NE(line.out.find("cli/main.cpp:"), std::string::npos) << line.out;
        }
    }
}

TEST_F(PackageTest, CopyrightAndChangelogAreDebians)
{
    const std::string copyright = ReadWholeFile(Installed("share/doc/densora/copyright"));
    // Machine-readable (DEP-5), with the holder and year of the about box and
    // the version resource, and the licence the AppStream data states.
    for (const char* text : {"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n",
                             "\nFiles: *\nCopyright: 2026 Vox Software\nLicense: LicenseRef-proprietary\n",
                             "Upstream-Contact: Vox Software <info@densora.example>\n"})
        EXPECT_NE(copyright.find(text), std::string::npos) << text << " in\n" << copyright;
    EXPECT_NE(ReadWholeFile(Installed("share/metainfo/com.voxsoftware.Densora.metainfo.xml"))
                  .find("<project_license>LicenseRef-proprietary</project_license>"),
              std::string::npos);

    const std::string plain = scratch_->Path("changelog");
    ASSERT_EQ(RunCapture({"/bin/sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh",
                          Installed("share/doc/densora/changelog.Debian.gz"), plain})
                  .status,
              0);
    const ProgramResult fields = RunCapture({"/usr/bin/dpkg-parsechangelog", "-l", plain, "-S", "Version"});
    EXPECT_EQ(fields.out, PackageVersion() + "\n") << fields.err;
    const ProgramResult who = RunCapture({"/usr/bin/dpkg-parsechangelog", "-l", plain, "-S", "Maintainer"});
    EXPECT_EQ(who.out, "Vox Software <info@densora.example>\n") << who.err;
    // The release's day, not the build's.
    const ProgramResult date = RunCapture({"/usr/bin/dpkg-parsechangelog", "-l", plain, "-S", "Date"});
    EXPECT_EQ(date.out, "Tue, 15 Dec 2026 00:00:00 +0000\n") << date.err;
}

TEST_F(PackageTest, IconsComeInEveryFixedSize)
{
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        const std::string png = ReadWholeFile(Installed("share/icons/hicolor/" + dim + "/apps/densora.png"));
        ASSERT_GE(png.size(), 24u) << dim;
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n") << dim;
        // IHDR: width and height, big-endian, right after the signature and
        // the chunk's length and type.
        const auto be32 = [&](std::size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(png.substr(12, 4), "IHDR") << dim;
        EXPECT_EQ(be32(16), size) << dim;
        EXPECT_EQ(be32(20), size) << dim;
    }
}

// Installing Densora leaves folders to the file manager: with a file manager
// that takes inode/directory and no choice of the user's yet, xdg-open (and
// so a click on ~/Downloads) still opens the file manager. Densora is
// offered on folders by the file managers' own actions instead, and stays in
// the list of all applications that "Open With" shows (it takes a path).
TEST_F(PackageTest, FoldersStayWithTheFileManager)
{
    TempTree t("mimedefault");
    t.Dir("home");
    t.Dir("config");
    t.Dir("data/applications");
    // A name that sorts after Densora's, as real file managers' often do.
    std::ofstream(t.Path("data/applications/org.example.Files.desktop"))
        << "[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\nMimeType=inode/directory;\n";
    fs::copy(Installed("share/applications"), t.Path("data/applications"));
    // GIO lists an application only when its program is on the PATH.
    const std::vector<std::string> env{"LC_ALL=C",
                                       "PATH=" + root_ + "/usr/bin:/usr/bin:/bin",
                                       "HOME=" + t.Path("home"),
                                       "XDG_CONFIG_HOME=" + t.Path("config"),
                                       "XDG_DATA_HOME=" + t.Path("home/.local/share"),
                                       "XDG_DATA_DIRS=" + t.Path("data")};
    ASSERT_EQ(RunCapture({"/usr/bin/update-desktop-database", t.Path("data/applications")}, env).status, 0);
    const ProgramResult def = RunCapture({"/usr/bin/xdg-mime", "query", "default", "inode/directory"}, env);
    EXPECT_EQ(def.out, "org.example.Files.desktop\n") << def.err;

    const std::string entry = ReadWholeFile(Installed("share/applications/com.voxsoftware.Densora.desktop"));
    EXPECT_EQ(entry.find("MimeType="), std::string::npos) << entry;
    EXPECT_EQ(entry.find("NoDisplay="), std::string::npos) << entry;

    // What GIO tells GNOME's and most desktops' "Open With": the file manager
    // is the default and the one recommended for folders; Densora is among
    // all applications, shown, and takes a folder. Asked in a child, whose
    // GIO reads only the scratch folders.
    const std::string answer = t.Path("gio-answer");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const std::string& e : env) {
            const std::size_t eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::ofstream out(answer);
        GAppInfo* chosen = g_app_info_get_default_for_type("inode/directory", FALSE);
        out << "default " << (chosen ? g_app_info_get_id(chosen) : "none") << "\n";
        GList* recommended = g_app_info_get_recommended_for_type("inode/directory");
        for (GList* l = recommended; l; l = l->next)
            out << "recommended " << g_app_info_get_id(G_APP_INFO(l->data)) << "\n";
        GList* all = g_app_info_get_all();
        for (GList* l = all; l; l = l->next) {
            GAppInfo* app = G_APP_INFO(l->data);
            if (std::string(g_app_info_get_id(app)) == "com.voxsoftware.Densora.desktop")
                out << "all " << g_app_info_get_id(app) << " shown " << g_app_info_should_show(app) << " files "
                    << g_app_info_supports_files(app) << "\n";
        }
        out.close();
        ::_exit(out ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ReadWholeFile(answer), "default org.example.Files.desktop\n"
                                     "recommended org.example.Files.desktop\n"
                                     "all com.voxsoftware.Densora.desktop shown 1 files 1\n");
}

// Each file manager's action opens the folder in the window or compresses
// the selection in a terminal that stays open until the user has read it.
TEST_F(PackageTest, FileManagerActionsOpenTheFolderOrCompressTheSelection)
{
    const std::string helper = "/usr/libexec/densora/densora-compress-selection";
    struct Case {
        const char* file;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"share/kio/servicemenus/densora-servicemenu.desktop",
         {"MimeType=inode/directory;", "Exec=densora %f", "Name=Show Compression with Densora"}},
        {"share/kio/servicemenus/densora-compress-servicemenu.desktop",
         {"MimeType=all/all;", "Exec=x-terminal-emulator -e " + helper + " %F", "Name=Compress with Densora"}},
        {"share/file-manager/actions/densora-open.desktop",
         {"Type=Action", "MimeTypes=inode/directory;", "SelectionCount==1", "Exec=densora %f"}},
        {"share/file-manager/actions/densora-compress.desktop",
         {"Type=Action", "MimeTypes=all/all;", "Exec=" + helper + " %F", "ExecutionMode=Terminal"}},
        {"share/nemo/actions/densora-open.nemo_action", {"Extensions=dir;", "Selection=s", "Exec=densora %F"}},
        {"share/nemo/actions/densora-compress.nemo_action",
         {"Selection=notnone", "Exec=" + helper + " %F", "Terminal=true"}},
    };
    for (const Case& c : cases) {
        const std::string text = "\n" + ReadWholeFile(Installed(c.file));
        for (const std::string& line : c.lines)
            EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << c.file << ": " << line << text;
    }

    // The helper, run from the root with the installed densora-cli first on
    // the PATH, on a file it cannot compress here: the refusal and its exit
    // status reach the user, and the window waits for Enter (none comes).
    TempTree t("fmaction");
    t.File("a", 1000);
    const ProgramResult r =
        RunCapture({"/bin/sh", root_ + helper, t.Path("a")},
                   {"LC_ALL=C", "PATH=" + root_ + "/usr/bin:/usr/bin:/bin", "XDG_STATE_HOME=" + t.Path("state")});
    if (r.status == 0)
        GTEST_SKIP() << "the scratch folder's file system compresses (" << r.out << ")";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("1 entry refused"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("densora-cli ended with status 1 (see above). Press Enter to close this window."),
              std::string::npos)
        << r.out;
}

// dpkg itself installs both packages into a throw-away root (its own
// database there, the maintainer script run outside a chroot with
// DPKG_ROOT), and removes and purges them again without leaving a file. The
// libraries the programs need are not in that root, so their dependencies
// are let go; dpkg-shlibdeps named them (DependenciesComeFromTheSharedLibraries).
TEST_F(PackageTest, DpkgInstallsRemovesAndPurgesCleanly)
{
    TempTree t("dpkgroot");
    const std::string root = t.Path("root");
    for (const char* dir : {"root/var/lib/dpkg/info", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/triggers"})
        t.Dir(dir);
    for (const char* file : {"root/var/lib/dpkg/status", "root/var/lib/dpkg/available"})
        std::ofstream(t.Path(file)) << "";
    const std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    const auto dpkg = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{"/usr/bin/dpkg",   "--root=" + root,   "--force-script-chrootless",
                                      "--force-depends", "--force-not-root", "--log=/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCapture(argv, env);
    };
    const auto status = [&] {
        return RunCapture({"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f",
                           "${Package} ${Status}\n"},
                          env)
            .out;
    };
    const ProgramResult in = dpkg({"-i", deb_, debugDeb_});
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_EQ(status(), "densora install ok installed\ndensora-dbgsym install ok installed\n");
    const std::string probe = root + "/usr/libexec/densora/densora-btrfs-probe";
    EXPECT_EQ(::access(probe.c_str(), X_OK), 0);
    if (::geteuid() == 0) {
        // The post-install step ran for this root's probe, not the machine's.
        const ProgramResult caps = RunCapture({"/usr/sbin/getcap", probe}, env);
        const bool keepsNoCapabilities = caps.out.empty() && in.err.find("could not give") != std::string::npos;
        if (!keepsNoCapabilities) {
            EXPECT_NE(caps.out.find("cap_sys_admin=ep"), std::string::npos) << caps.out << in.err;
        }
    }
    const ProgramResult version = RunDensoraCli({"--version"}, root + "/usr/bin/densora-cli");
    EXPECT_EQ(version.status, 0) << version.err;

    const ProgramResult out = dpkg({"--purge", "densora-dbgsym", "densora"});
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    EXPECT_EQ(status(), "");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory() && e.path().string().find("/var/lib/dpkg/") == std::string::npos)
            left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.size() << " files stayed, the first " << (left.empty() ? "" : left.front());
    EXPECT_FALSE(fs::exists(root + "/usr/share/densora")) << "a folder of the package stayed";
}
