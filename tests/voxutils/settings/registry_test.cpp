// The per-user settings hive: value types through the file and back, the
// registry wrapper's errors, the ini-style view, and the file's safety when it
// is damaged, written by several processes at once or left half-written.
#include "support/TempTree.h"
#include "support/UserSwitch.h"
#include "voxutils/settings/Registry.h"
#include "voxutils/settings/RegistryHiveFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using namespace densora::voxutils::registry;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_.emplace("registry");
        dir_ = home_->Path();
        hive_ = DefaultHivePath();
    }
    void TearDown() override
    {
        HiveFile::SetBeforeRenameHookForTesting(nullptr);
        home_.reset();
    }

    [[nodiscard]] std::string FileText() const
    {
        std::ifstream in(hive_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void WriteFile(const std::string& text) const
    {
        fs::create_directories(fs::path(hive_).parent_path());
        std::ofstream(hive_, std::ios::binary) << text;
    }
    [[nodiscard]] std::vector<std::string> FilesStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::path(hive_).parent_path()))
            if (e.path().filename().string().rfind(prefix, 0) == 0)
                out.push_back(e.path().string());
        return out;
    }

    std::optional<densora::test::ScopedConfigHome> home_;
    fs::path dir_;
    std::string hive_;
};

template <typename F>
std::string ErrorOf(F&& f)
{
    try {
        f();
    } catch (const ERegistryException& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST_F(RegistryTest, HiveLivesUnderXdgConfigHomeOrHomeConfig)
{
    EXPECT_EQ(DefaultHivePath(), (dir_ / "config/Densora/registry.reg").string());
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1); // not absolute: ignored
    EXPECT_EQ(DefaultHivePath(), (dir_ / "home/.config/Densora/registry.reg").string());
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(DefaultHivePath(), (dir_ / "home/.config/Densora/registry.reg").string());
}

TEST_F(RegistryTest, EveryValueTypeSurvivesTheFile)
{
    std::string allBytes;
    for (int i = 0; i < 300; ++i)
        allBytes += static_cast<char>(i & 0xFF);
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Plain", "Densora"},
        {"Empty", ""},
        {"Quotes", "say \"hi\" to C:\\dir\\"},
        {"TrailingBackslash", "\\"},
        {"Lines", "one\ntwo\r\nthree\n"},
        {"Tab", "a\tb"},
        {"NonAscii", "Gr\xC3\xB6\xC3\x9F"
                     "e \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82"},
        {"StrayBytes", std::string("\xFF\xFE ok \xC3", 7)},
        {"EmbeddedNul", std::string("a\0b", 3)},
        {"Looks like syntax", "\"x\"=dword:1 [HKEY_CURRENT_USER\\y]"},
    };
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("Software\\Vox Software\\Test", true));
        for (const auto& [name, text] : texts)
            reg.WriteString(name, text);
        reg.WriteExpandString("Expand", "%HOME%/x\ny");
        reg.WriteInteger("Zero", 0);
        reg.WriteInteger("MinusOne", -1);
        reg.WriteInteger("Min", INT_MIN);
        reg.WriteInteger("Hex", 0x12345678);
        reg.WriteBinaryData("NoBytes", nullptr, 0);
        reg.WriteBinaryData("AllBytes", allBytes.data(), static_cast<int>(allBytes.size()));
        reg.WriteMultiString("Multi", {"a", "b c", "\xC3\xBC\nz"});
        reg.WriteRaw("Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
        reg.WriteRaw("OddType", 0x12345, "raw");
        reg.WriteString("", "the default value");
    }

    TRegistry reg; // a fresh instance reads the file
    ASSERT_TRUE(reg.OpenKey("\\Software\\Vox Software\\Test", false));
    for (const auto& [name, text] : texts) {
        EXPECT_EQ(reg.GetDataType(name), rdString) << name;
        EXPECT_EQ(reg.ReadString(name), text) << name;
    }
    EXPECT_EQ(reg.GetDataType("Expand"), rdExpandString);
    EXPECT_EQ(reg.ReadString("Expand"), "%HOME%/x\ny");
    EXPECT_EQ(reg.ReadInteger("Zero"), 0);
    EXPECT_EQ(reg.ReadInteger("MinusOne"), -1);
    EXPECT_EQ(reg.ReadInteger("Min"), INT_MIN);
    EXPECT_EQ(reg.ReadInteger("Hex"), 0x12345678);
    EXPECT_EQ(reg.GetDataType("Hex"), rdInteger);
    char buf[400];
    EXPECT_EQ(reg.ReadBinaryData("NoBytes", buf, sizeof buf), 0);
    EXPECT_TRUE(reg.ValueExists("NoBytes"));
    ASSERT_EQ(reg.ReadBinaryData("AllBytes", buf, sizeof buf), 300);
    EXPECT_EQ(std::string(buf, 300), allBytes);
    EXPECT_EQ(reg.ReadMultiString("Multi"), (std::vector<std::string>{"a", "b c", "\xC3\xBC\nz"}));
    EXPECT_EQ(reg.GetRawDataType("Qword"), REG_QWORD);
    EXPECT_EQ(reg.ReadBinaryData("Qword", buf, 8), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(reg.GetRawDataType("OddType"), 0x12345u);
    EXPECT_EQ(reg.ReadString(""), "the default value");

    // The encodings in the file are the export format's.
    const std::string text = FileText();
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vox Software\\Test]\n"), std::string::npos);
    EXPECT_NE(text.find("\"Quotes\"=\"say \\\"hi\\\" to C:\\\\dir\\\\\"\n"), std::string::npos);
    EXPECT_NE(text.find("\"NonAscii\"=\"Gr\xC3\xB6\xC3\x9F"
                        "e"),
              std::string::npos);
    EXPECT_NE(text.find("\"Lines\"=hex(1):6f,00,6e,00,65,00,0a,00"), std::string::npos);
    EXPECT_NE(text.find("\"Expand\"=hex(2):25,00,48,00"), std::string::npos);
    EXPECT_NE(text.find("\"MinusOne\"=dword:ffffffff\n"), std::string::npos);
    EXPECT_NE(text.find("\"Hex\"=dword:12345678\n"), std::string::npos);
    EXPECT_NE(text.find("\"NoBytes\"=hex:\n"), std::string::npos);
    EXPECT_NE(text.find("\"AllBytes\"=hex:00,01,02,"), std::string::npos);
    EXPECT_NE(text.find(",\\\n  "), std::string::npos); // continued hex lines
    EXPECT_NE(text.find("\"Multi\"=hex(7):61,00,00,00,62,00"), std::string::npos);
    EXPECT_NE(text.find("\"Qword\"=hex(b):01,02,"), std::string::npos);
    EXPECT_NE(text.find("\"OddType\"=hex(12345):72,61,77\n"), std::string::npos);
    EXPECT_NE(text.find("@=\"the default value\"\n"), std::string::npos);
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             std::istringstream in(text);
             for (std::string l; std::getline(in, l);)
                 lines.push_back(l);
             return lines;
         }())
        EXPECT_LE(line.size(), 80u) << line;
}

TEST_F(RegistryTest, ReadsTheEditorsOwnLayout)
{
    WriteFile("\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
              "\r\n"
              "; written by hand\r\n"
              "[HKEY_CURRENT_USER\\Software\\Vox Software\\Densora]\r\n"
              "@=\"default\"\r\n"
              "\"MainFormWindowPlacement\"=hex:2c,00,00,00,00,00,00,00,01,00,00,00,ff,ff,ff,ff,\\\r\n"
              "  ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,ff,0a,00,00,00,14,00,00,00,2a,01,00,00,\\\r\n"
              "  3e,01,00,00\r\n"
              "\"Gone\"=\"soon\"\r\n"
              "\"Gone\"=-\r\n"
              "\"Number\"=dword:0000002A\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\SOFTWARE\\vox software\\densora\\MainForm]\r\n"
              "\"Edit1\"=\"x\"\r\n"
              "[HKEY_CURRENT_USER\\Software\\Old]\r\n"
              "\"v\"=\"1\"\r\n"
              "[-HKEY_CURRENT_USER\\Software\\Old]\r\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Vox Software\\Densora", false));
    EXPECT_EQ(reg.ReadString(""), "default");
    EXPECT_EQ(reg.GetDataSize("MainFormWindowPlacement"), 44);
    unsigned char wp[44];
    ASSERT_EQ(reg.ReadBinaryData("MainFormWindowPlacement", wp, 44), 44);
    EXPECT_EQ(wp[0], 44);
    EXPECT_EQ(wp[43], 0);
    EXPECT_EQ(wp[40], 0x3e);
    EXPECT_FALSE(reg.ValueExists("Gone"));
    EXPECT_EQ(reg.ReadInteger("number"), 42); // names match without regard to case
    EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"MainForm"});
    ASSERT_TRUE(reg.OpenKey("mainform", false));
    EXPECT_EQ(reg.ReadString("EDIT1"), "x");
    EXPECT_FALSE(reg.KeyExists("\\Software\\Old"));
}

TEST_F(RegistryTest, ErrorsCarryTheWrappersTexts)
{
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Test", true));
    reg.WriteString("Text", "1"); // four bytes as the registry counts, like a number
    reg.WriteInteger("Number", 12);
    reg.WriteBinaryData("Bytes", "12345678", 8);

    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    char buf[4];
    const std::vector<Case> cases = {
        {"empty key name", [&] { reg.CreateKey("a\\\\b"); }, "Failed to create key a\\\\b"},
        {"line break in a value name", [&] { reg.WriteString("bad\nname", "x"); },
         "Failed to set data for 'bad\nname'"},
        {"integer that is missing", [&] { (void)reg.ReadInteger("Missing"); }, "Failed to get data for 'Missing'"},
        {"integer larger than four bytes", [&] { (void)reg.ReadInteger("Bytes"); }, "Failed to get data for 'Bytes'"},
        {"integer stored as text", [&] { (void)reg.ReadInteger("Text"); }, "Invalid data type for 'Text'"},
        {"text stored as integer", [&] { (void)reg.ReadString("Number"); }, "Invalid data type for 'Number'"},
        {"binary read of text", [&] { (void)reg.ReadBinaryData("Text", buf, 4); }, "Invalid data type for 'Text'"},
        {"binary read of a number", [&] { (void)reg.ReadBinaryData("Number", buf, 4); },
         "Invalid data type for 'Number'"},
        {"binary larger than the buffer", [&] { (void)reg.ReadBinaryData("Bytes", buf, 4); },
         "Invalid data type for 'Bytes'"},
        {"empty text in a text list",
         [&] {
             reg.WriteMultiString("M", {"a", ""});
         },
         "Failed to set data for 'M'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.message) << c.what;
    EXPECT_EQ(reg.ReadBinaryData("Missing", buf, 4), 0); // missing binary: nothing read, no error
}

TEST_F(RegistryTest, WriteFailuresNameTheKeyOrValue)
{
    TRegIniFile ini("Software\\Vox Software\\Densora");
    ini.WriteString("Form", "Existing", "1");
    // The file stays readable but can no longer be written: its lock cannot
    // be taken (file permissions would not stop root, who runs the tests).
    fs::remove(hive_ + ".lock");
    fs::create_directory(hive_ + ".lock");

    EXPECT_EQ(ErrorOf([&] { ini.WriteString("NewSection", "Edit1", "x"); }), "Failed to create key NewSection");
    EXPECT_EQ(ErrorOf([&] { ini.WriteString("Form", "Edit1", "x"); }), "Failed to set data for 'Edit1'");
    EXPECT_EQ(ErrorOf([&] { ini.WriteBinaryData("Placement", "x", 1); }), "Failed to set data for 'Placement'");
}

TEST_F(RegistryTest, IniViewKeepsSectionsAsSubkeysAndNumbersAsText)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        EXPECT_EQ(ini.CurrentPath(), "Software\\Vox Software\\Densora");
        EXPECT_EQ(ini.ReadString("MainForm", "Edit1", "dflt"), "dflt"); // no section yet
        EXPECT_FALSE(ini.KeyExists("MainForm"));                        // and reading made none
        ini.WriteString("MainForm", "Edit1", "hello");
        ini.WriteInteger("MainForm", "Spin", -42);
        ini.WriteBool("MainForm", "Check", true);
        ini.WriteBool("MainForm", "Off", false);
        ini.WriteString("", "Top", "in the key itself");
    }
    const std::string text = FileText();
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vox Software\\Densora\\MainForm]\n"
                        "\"Edit1\"=\"hello\"\n\"Spin\"=\"-42\"\n\"Check\"=\"1\"\n\"Off\"=\"0\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vox Software\\Densora]\n\"Top\"=\"in the key itself\"\n"),
              std::string::npos);

    TRegIniFile ini("Software\\Vox Software\\Densora");
    EXPECT_EQ(ini.ReadString("MainForm", "Edit1", "dflt"), "hello");
    EXPECT_EQ(ini.ReadString("MainForm", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadInteger("MainForm", "Spin", 7), -42);
    EXPECT_TRUE(ini.ReadBool("MainForm", "Check", false));
    EXPECT_FALSE(ini.ReadBool("MainForm", "Off", true));
    EXPECT_TRUE(ini.ReadBool("MainForm", "Missing", true));
    EXPECT_EQ(ini.ReadString("", "Top", ""), "in the key itself");
    EXPECT_EQ(ini.CurrentPath(), "Software\\Vox Software\\Densora"); // sections do not move the key

    const std::vector<std::pair<std::string, std::int32_t>> numbers = {{"12", 12},
                                                                       {"+12", 12},
                                                                       {"-0", 0},
                                                                       {"2147483647", 2147483647},
                                                                       {"-2147483648", INT_MIN},
                                                                       {"", 99},
                                                                       {"abc", 99},
                                                                       {"12x", 99},
                                                                       {" 12", 99},
                                                                       {"12 ", 99},
                                                                       {"1.5", 99},
                                                                       {"0x10", 99},
                                                                       {"2147483648", 99},
                                                                       {"-2147483649", 99},
                                                                       {"99999999999999999999", 99},
                                                                       {"-", 99}};
    for (const auto& [stored, expected] : numbers) {
        ini.WriteString("Numbers", "N", stored);
        EXPECT_EQ(ini.ReadInteger("Numbers", "N", 99), expected) << '"' << stored << '"';
    }
    ini.WriteString("Numbers", "N", "2");
    EXPECT_TRUE(ini.ReadBool("Numbers", "N", false)); // any non-zero number

    // Values of other types are not text.
    ASSERT_TRUE(ini.OpenKey("MainForm", false));
    ini.TRegistry::WriteInteger("Dword", 5);
    ini.WriteExpandString("Expand", "12");
    ASSERT_TRUE(ini.OpenKey("\\Software\\Vox Software\\Densora", false));
    EXPECT_EQ(ErrorOf([&] { (void)ini.ReadInteger("MainForm", "Dword", 0); }), "Invalid data type for 'Dword'");
    EXPECT_EQ(ErrorOf([&] { (void)ini.ReadString("MainForm", "Dword", ""); }), "Invalid data type for 'Dword'");
    EXPECT_EQ(ini.ReadInteger("MainForm", "Expand", 0), 12);
}

TEST_F(RegistryTest, OpeningTheIniViewLeavesAnEmptyKeyOnDisk)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
    }
    EXPECT_EQ(FileText(), "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_CURRENT_USER]\n\n"
                          "[HKEY_CURRENT_USER\\Software]\n\n"
                          "[HKEY_CURRENT_USER\\Software\\Vox Software]\n\n"
                          "[HKEY_CURRENT_USER\\Software\\Vox Software\\Densora]\n\n");
}

TEST_F(RegistryTest, KeysAndValuesCanBeListedAndDeleted)
{
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\A", true));
    reg.WriteString("x", "1");
    reg.WriteString("y", "2");
    ASSERT_TRUE(reg.CreateKey("Sub\\Deeper"));
    ASSERT_TRUE(reg.CreateKey("Other"));
    EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(reg.GetKeyNames(), (std::vector<std::string>{"Other", "Sub"}));
    EXPECT_TRUE(reg.DeleteValue("X"));
    EXPECT_FALSE(reg.DeleteValue("x"));
    EXPECT_TRUE(reg.DeleteKey("Sub"));
    EXPECT_FALSE(reg.KeyExists("Sub\\Deeper"));
    EXPECT_FALSE(reg.OpenKey("Sub", false));
    EXPECT_EQ(reg.CurrentPath(), "Software\\A");

    TRegistry fresh;
    ASSERT_TRUE(fresh.OpenKey("Software\\A", false));
    EXPECT_EQ(fresh.GetValueNames(), std::vector<std::string>{"y"});
    EXPECT_EQ(fresh.GetKeyNames(), std::vector<std::string>{"Other"});
}

TEST_F(RegistryTest, ADamagedFileIsMovedAsideAndDefaultsAreUsed)
{
    const std::string damaged = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\"v\"=hex:zz\n";
    WriteFile(damaged);
    testing::internal::CaptureStderr();
    TRegIniFile ini("Software\\Vox Software\\Densora");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("registry.reg is damaged (line 4"), std::string::npos) << err;
    EXPECT_NE(err.find("registry.reg.broken-"), std::string::npos) << err;
    EXPECT_EQ(ini.ReadString("MainForm", "Edit1", "dflt"), "dflt");

    const auto aside = FilesStartingWith("registry.reg.broken-");
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), damaged); // nothing of it is lost

    ini.WriteString("MainForm", "Edit1", "new");
    TRegIniFile again("Software\\Vox Software\\Densora");
    EXPECT_EQ(again.ReadString("MainForm", "Edit1", "dflt"), "new");
}

TEST_F(RegistryTest, AFileDamagedWhileOpenIsMovedAsideOnTheNextSave)
{
    TRegIniFile ini("Software\\Vox Software\\Densora");
    ini.WriteString("S", "a", "1");
    WriteFile("garbage\n");
    testing::internal::CaptureStderr();
    ini.WriteString("S", "b", "2");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged (line 1: not a registry file of version 5.00)"), std::string::npos) << err;
    EXPECT_EQ(FilesStartingWith("registry.reg.broken-").size(), 1u);
    TRegIniFile fresh("Software\\Vox Software\\Densora");
    EXPECT_EQ(fresh.ReadString("S", "b", ""), "2");
}

TEST_F(RegistryTest, TwoInstancesKeepEachOthersChanges)
{
    TRegIniFile a("Software\\Vox Software\\Densora");
    TRegIniFile b("Software\\Vox Software\\Densora");
    a.WriteString("FormA", "x", "1");
    b.WriteString("FormB", "y", "2"); // b's snapshot predates a's write
    a.WriteString("FormA", "z", "3");
    TRegIniFile c("Software\\Vox Software\\Densora");
    EXPECT_EQ(c.ReadString("FormA", "x", ""), "1");
    EXPECT_EQ(c.ReadString("FormB", "y", ""), "2");
    EXPECT_EQ(c.ReadString("FormA", "z", ""), "3");
    EXPECT_EQ(a.ReadString("FormB", "y", ""), "2"); // reads see the other's writes
}

TEST_F(RegistryTest, FourProcessesWritingAtOnceLoseNothing)
{
    constexpr int Processes = 4;
    constexpr int Writes = 100;
    {
        TRegIniFile seed("Software\\Vox Software\\Densora");
    }
    std::vector<pid_t> children;
    for (int p = 0; p < Processes; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                TRegIniFile ini("Software\\Vox Software\\Densora");
                for (int i = 0; i < Writes; ++i)
                    ini.WriteString("Process" + std::to_string(p), "Value" + std::to_string(i),
                                    std::to_string(p * 1000 + i));
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    TRegIniFile ini("Software\\Vox Software\\Densora");
    int found = 0;
    for (int p = 0; p < Processes; ++p)
        for (int i = 0; i < Writes; ++i)
            found += ini.ReadString("Process" + std::to_string(p), "Value" + std::to_string(i), "") ==
                     std::to_string(p * 1000 + i);
    EXPECT_EQ(found, Processes * Writes);
    // Every writer removed the lock file it held, and none removed another's
    // while that one wrote (the count above).
    EXPECT_TRUE(FilesStartingWith("registry.reg.lock").empty());
    EXPECT_TRUE(FilesStartingWith("registry.reg.tmp-").empty());
    EXPECT_TRUE(FilesStartingWith("registry.reg.broken-").empty());
}

// The lock file lives only while a change is written: none stays behind, also
// when one was left by an earlier program, and the next change works as ever.
TEST_F(RegistryTest, NoLockFileStaysBehind)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("MainForm", "A", "1");
    }
    EXPECT_TRUE(FilesStartingWith("registry.reg.lock").empty());

    std::ofstream(hive_ + ".lock") << "";
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("MainForm", "B", "2");
    }
    EXPECT_TRUE(FilesStartingWith("registry.reg.lock").empty());
    TRegIniFile ini("Software\\Vox Software\\Densora");
    EXPECT_EQ(ini.ReadString("MainForm", "A", ""), "1");
    EXPECT_EQ(ini.ReadString("MainForm", "B", ""), "2");
}

TEST_F(RegistryTest, ACrashBeforeTheRenameLosesNothing)
{
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("MainForm", "Kept", "yes");
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HiveFile::SetBeforeRenameHookForTesting([] { ::_exit(0); });
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("MainForm", "Crashed", "never stored");
        ::_exit(3); // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(FilesStartingWith("registry.reg.tmp-").size(), 1u); // the crash left its temporary file

    TRegIniFile ini("Software\\Vox Software\\Densora");
    EXPECT_EQ(ini.ReadString("MainForm", "Kept", ""), "yes");
    EXPECT_EQ(ini.ReadString("MainForm", "Crashed", "absent"), "absent");
    ini.WriteString("MainForm", "After", "1");
    EXPECT_TRUE(FilesStartingWith("registry.reg.tmp-").empty()); // cleaned by the next writer
    TRegIniFile fresh("Software\\Vox Software\\Densora");
    EXPECT_EQ(fresh.ReadString("MainForm", "Kept", ""), "yes");
    EXPECT_EQ(fresh.ReadString("MainForm", "After", ""), "1");
}

TEST_F(RegistryTest, TheFileIsPrivateToTheUser)
{
    const mode_t old = ::umask(0);
    // The lock file exists only while a change is written: looked at then.
    int lockStat = -1;
    mode_t lockMode = 0;
    const std::string lock = hive_ + ".lock";
    HiveFile::SetBeforeRenameHookForTesting([&] {
        struct stat held {};
        lockStat = ::stat(lock.c_str(), &held);
        lockMode = held.st_mode;
    });
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("S", "v", "1");
    }
    HiveFile::SetBeforeRenameHookForTesting(nullptr);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(hive_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lockStat, 0);
    EXPECT_EQ(lockMode & 07777, 0600u);
    ASSERT_EQ(::stat(fs::path(hive_).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(RegistryTest, AnUpdateIsWrittenOnceAtItsEnd)
{
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Batch", true));
    const std::string before = FileText();
    reg.BeginUpdate();
    reg.WriteString("a", "1");
    ASSERT_TRUE(reg.CreateKey("Sub"));
    reg.WriteInteger("b", 2);
    EXPECT_EQ(reg.ReadString("a"), "1"); // visible to this instance at once
    EXPECT_EQ(FileText(), before);       // not yet in the file
    reg.EndUpdate();
    TRegistry fresh;
    ASSERT_TRUE(fresh.OpenKey("Software\\Batch", false));
    EXPECT_EQ(fresh.ReadString("a"), "1");
    EXPECT_EQ(fresh.ReadInteger("b"), 2);
    EXPECT_TRUE(fresh.KeyExists("Sub"));
}

// The registry's own limit is 512 levels below a root key. A file that nests
// deeper is damaged (and would otherwise take the whole key tree's recursion
// down with it); a tree at the limit is kept as it is.
TEST(HiveFormat, KeysNestedBeyondTheRegistrysLimitAreDamage)
{
    const auto keyLine = [](int levels) {
        std::string line = "[HKEY_CURRENT_USER";
        for (int i = 0; i < levels; ++i)
            line += "\\k";
        return line + "]\n";
    };
    struct Case {
        int levels;
        bool ok;
    };
    for (const Case c : {Case{1, true}, Case{512, true}, Case{513, false}, Case{300000, false}}) {
        const ParseResult parsed = ParseHive(std::string(kHeaderLine) + "\n\n" + keyLine(c.levels) + "\"v\"=\"1\"\n");
        EXPECT_EQ(parsed.Ok, c.ok) << c.levels << " levels";
        if (!parsed.Ok) {
            EXPECT_EQ(parsed.ErrorLine, 3) << c.levels << " levels";
            continue;
        }
        const ParseResult again = ParseHive(SerializeHive(parsed.Root));
        ASSERT_TRUE(again.Ok) << c.levels << " levels";
        EXPECT_TRUE(again.Root == parsed.Root) << c.levels << " levels";
    }
}

TEST_F(RegistryTest, KeysBeyondTheRegistrysDepthCannotBeMade)
{
    std::string deep = "Software";
    for (int i = 0; i < 511; ++i)
        deep += "\\k";
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(deep, true)); // 512 levels below HKEY_CURRENT_USER
    EXPECT_FALSE(reg.OpenKey("one more", true));
    EXPECT_EQ(ErrorOf([&] { reg.CreateKey("one more"); }), "Failed to create key one more");
    EXPECT_FALSE(reg.KeyExists("one more"));
    TRegistry fresh; // and what was made reads back
    EXPECT_TRUE(fresh.KeyExists(deep));
}

// A large file (say one grown by a script gone wrong) reads in time that grows
// with its size, not with its square: finding a value or a subkey by name must
// not walk all the others. Here 40,000 values, each set twice, and 40,000
// subkeys in one key.
TEST(HiveFormat, ManyValuesAndSubkeysInOneKeyStillRead)
{
    constexpr int Count = 40000;
    std::string text = std::string(kHeaderLine) + "\n\n[HKEY_CURRENT_USER\\Many]\n";
    for (int i = 0; i < Count; ++i)
        text += "\"Value" + std::to_string(i) + "\"=\"first\"\n";
    for (int i = Count - 1; i >= 0; --i)
        text += "\"VALUE" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    for (int i = 0; i < Count; ++i)
        text += "[HKEY_CURRENT_USER\\Many\\Sub" + std::to_string(i) + "]\n";
    text += "[HKEY_CURRENT_USER\\many\\SUB7]\n\"In7\"=dword:00000007\n";
    // And as many deleted one by one, in the order they were made.
    text += "[HKEY_CURRENT_USER\\Gone]\n";
    for (int i = 0; i < Count; ++i)
        text += "\"Value" + std::to_string(i) + "\"=\"x\"\n";
    for (int i = 0; i < Count - 1; ++i)
        text += "\"value" + std::to_string(i) + "\"=-\n";
    for (int i = 0; i < Count; ++i)
        text += "[HKEY_CURRENT_USER\\Gone\\Sub" + std::to_string(i) + "]\n";
    for (int i = 0; i < Count; ++i)
        text += "[-HKEY_CURRENT_USER\\Gone\\Sub" + std::to_string(i) + "]\n";

    const ParseResult parsed = ParseHive(text);
    ASSERT_TRUE(parsed.Ok) << parsed.ErrorText;
    const Key* many = parsed.Root.Find({"HKEY_CURRENT_USER", "Many"});
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->Values().size(), static_cast<std::size_t>(Count));
    EXPECT_EQ(many->Values()[5].Name, "Value5"); // first spelling, creation order
    EXPECT_EQ(many->Values()[5].Data, "5");      // last data
    EXPECT_EQ(many->SubKeys().size(), static_cast<std::size_t>(Count));
    const Key* sub7 = many->FindSubKey("sub7");
    ASSERT_NE(sub7, nullptr);
    EXPECT_EQ(sub7->Name(), "Sub7");
    ASSERT_NE(sub7->FindValue("in7"), nullptr);

    const Key* gone = parsed.Root.Find({"HKEY_CURRENT_USER", "Gone"});
    ASSERT_NE(gone, nullptr);
    EXPECT_TRUE(gone->SubKeys().empty());
    ASSERT_EQ(gone->Values().size(), 1u);
    EXPECT_EQ(gone->Values()[0].Name, "Value" + std::to_string(Count - 1));
    EXPECT_EQ(gone->FindValue("value5"), nullptr);
}

// Lookups by name after changes: values and subkeys found without regard to
// ASCII case, deleted ones gone, the others still found at their places.
TEST(HiveFormat, LookupsFollowEveryChange)
{
    Key key("K");
    for (const char* name : {"b", "A", "c", "", "D"})
        key.SetValue(name, REG_SZ, name);
    EXPECT_TRUE(key.DeleteValue("a"));
    EXPECT_FALSE(key.DeleteValue("A"));
    key.SetValue("C", REG_DWORD, "1234");
    key.SetValue("a", REG_SZ, "again");
    std::vector<std::string> names;
    for (const Value& v : key.Values())
        names.push_back(v.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "", "D", "a"}));
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"B", "b"}, {"C", "1234"}, {"", ""}, {"d", "D"}, {"A", "again"}}) {
        const Value* v = key.FindValue(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->Data, data) << name;
    }
    const Key copy = key; // the copy finds its own values
    EXPECT_EQ(copy.FindValue("c"), &copy.Values()[1]);

    // Many deletions between reads: what is left keeps its order and is
    // still found by name.
    Key many("M");
    for (int i = 0; i < 10; ++i)
        many.SetValue("v" + std::to_string(i), REG_SZ, std::to_string(i));
    for (int i : {0, 2, 3, 5, 6})
        EXPECT_TRUE(many.DeleteValue("V" + std::to_string(i))) << i;
    many.SetValue("v2", REG_SZ, "back");
    EXPECT_EQ(many.FindValue("v9")->Data, "9");
    std::vector<std::string> left;
    for (const Value& v : many.Values())
        left.push_back(v.Name + "=" + v.Data);
    EXPECT_EQ(left, (std::vector<std::string>{"v1=1", "v4=4", "v7=7", "v8=8", "v9=9", "v2=back"}));
    for (const char* name : {"V1", "v4", "V7", "v8", "v9", "v2"})
        EXPECT_NE(many.FindValue(name), nullptr) << name;
    EXPECT_EQ(many.FindValue("v0"), nullptr);
    EXPECT_TRUE(Key(many) == many);

    for (const char* name : {"m", "B", "a", "z", "Y", "_", "b2"})
        key.CreateSubKey(name);
    EXPECT_EQ(&key.CreateSubKey("M"), key.FindSubKey("m"));
    EXPECT_TRUE(key.DeleteSubKey("y"));
    EXPECT_FALSE(key.DeleteSubKey("Y"));
    for (const char* name : {"A", "b", "B2", "M", "Z", "_"})
        EXPECT_NE(key.FindSubKey(name), nullptr) << name;
    EXPECT_EQ(key.FindSubKey("y"), nullptr);
    EXPECT_EQ(key.FindSubKey("b3"), nullptr);
}

// The lock file is the one thing a writer creates without renaming it into
// place: whatever stands at its name must not be followed or trusted. Each
// case is refused before the file is touched, and the hive stays as it was.
TEST_F(RegistryTest, ALockFileThatIsNotOurRegularFileIsRefused)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& elsewhere)> make;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"dangling link",
         [](const std::string& lock, const std::string& elsewhere) {
             ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
         },
         false},
        {"link to a file",
         [](const std::string& lock, const std::string& elsewhere) {
             std::ofstream(elsewhere) << "theirs";
             ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0);
         },
         false},
        {"pipe", [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         false},
        {"another user's file",
         [](const std::string& lock, const std::string&) {
             std::ofstream(lock).close();
             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         },
         true},
    };
    {
        TRegIniFile ini("Software\\Vox Software\\Densora");
        ini.WriteString("Form", "Existing", "1");
    }
    const std::string lock = hive_ + ".lock";
    const std::string elsewhere = (dir_ / "elsewhere").string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.what << ": needs root to give a file to another user\n";
            continue;
        }
        fs::remove(lock);
        fs::remove(elsewhere);
        c.make(lock, elsewhere);
        const bool existedElsewhere = fs::exists(elsewhere);
        const std::string before = FileText();

        TRegIniFile ini("Software\\Vox Software\\Densora");
        EXPECT_EQ(ErrorOf([&] { ini.WriteString("Form", "Edit1", "x"); }), "Failed to set data for 'Edit1'");
        EXPECT_EQ(FileText(), before);
        EXPECT_EQ(fs::exists(elsewhere), existedElsewhere); // nothing made at the link's target
        if (existedElsewhere) {
            std::ifstream in(elsewhere);
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "theirs");
        }
    }
    // Once the name is free again, writing works as before.
    fs::remove(lock);
    TRegIniFile ini("Software\\Vox Software\\Densora");
    ini.WriteString("Form", "Edit1", "x");
    EXPECT_EQ(TRegIniFile("Software\\Vox Software\\Densora").ReadString("Form", "Edit1", ""), "x");
}

// Many sibling keys in any order: listed in name order, found by name without
// regard to case, through deletions, copies and a trip through the text. (How
// the work grows with their number is measured by bench/hivebench.cpp.)
TEST(HiveFormat, SiblingKeysInAnyOrderAreListedInNameOrder)
{
    constexpr std::uint32_t Count = 30000;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < Count; ++i)
        names.push_back("Key" + std::to_string(std::uint64_t{i} * 7919 % Count)); // shuffled, each once
    std::string text = std::string(kHeaderLine) + "\n\n";
    for (const std::string& name : names)
        text += "[HKEY_CURRENT_USER\\Many\\" + name + "]\n\"v\"=\"" + name + "\"\n";
    for (std::uint32_t i = 0; i < Count; i += 3)
        text += "[-HKEY_CURRENT_USER\\Many\\KEY" + std::to_string(i) + "]\n";
    text += "[HKEY_CURRENT_USER\\many\\key3]\n\"w\"=dword:00000003\n";

    const ParseResult parsed = ParseHive(text);
    ASSERT_TRUE(parsed.Ok) << parsed.ErrorText;
    const Key* many = parsed.Root.Find({"HKEY_CURRENT_USER", "Many"});
    ASSERT_NE(many, nullptr);

    // Every third deleted; key3 made again under another spelling.
    std::vector<std::string> want;
    for (std::uint32_t i = 0; i < Count; ++i)
        if (i % 3 != 0)
            want.push_back("Key" + std::to_string(i));
    want.push_back("key3");
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
        return a.substr(3) < b.substr(3); // same letters but for case: the digits decide
    });
    std::vector<std::string> listed;
    for (const auto& sub : many->SubKeys())
        listed.push_back(sub->Name());
    EXPECT_EQ(listed, want);

    const Key* k3 = many->FindSubKey("KEY3");
    ASSERT_NE(k3, nullptr);
    EXPECT_EQ(k3->Name(), "key3");
    EXPECT_EQ(k3->FindValue("v"), nullptr); // the deleted key's value went with it
    ASSERT_NE(k3->FindValue("w"), nullptr);
    EXPECT_EQ(many->FindSubKey("key6"), nullptr);
    ASSERT_NE(many->FindSubKey("kEy29999"), nullptr);
    EXPECT_EQ(many->FindSubKey("kEy29999")->FindValue("V")->Data, "Key29999");

    // The text we write lists them in order, and reads back the same.
    const std::string written = SerializeHive(parsed.Root);
    const ParseResult again = ParseHive(written);
    ASSERT_TRUE(again.Ok) << again.ErrorText;
    EXPECT_TRUE(again.Root == parsed.Root);
    EXPECT_EQ(SerializeHive(again.Root), written);

    // Changes after a listing: new keys take their places, deleted ones go.
    Key copy = parsed.Root;
    Key& m = copy.Create({"HKEY_CURRENT_USER", "Many"});
    EXPECT_TRUE(m.DeleteSubKey("key1"));
    m.CreateSubKey("Key0");
    m.CreateSubKey("AAA");
    m.CreateSubKey("zzz");
    ASSERT_EQ(m.SubKeys().size(), many->SubKeys().size() + 2);
    EXPECT_EQ(m.SubKeys().front()->Name(), "AAA");
    EXPECT_EQ(m.SubKeys()[1]->Name(), "Key0");
    EXPECT_EQ(m.SubKeys()[2]->Name(), "Key10");
    EXPECT_EQ(m.SubKeys().back()->Name(), "zzz");
    EXPECT_EQ(m.FindSubKey("key1"), nullptr);
    EXPECT_NE(m.FindSubKey("key2"), nullptr);
    EXPECT_FALSE(copy == parsed.Root);
}

TEST_F(RegistryTest, AHiveThatIsNoRegularFileIsMovedAsideWithoutWaitingOrReadingWithoutEnd)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& hive)> make;
        const char* said;
        bool isLink;
    };
    const std::vector<Case> cases = {
        {"a pipe nobody writes to", [](const std::string& hive) { ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0); },
         "is damaged (not a regular file)", false},
        {"a link to /dev/zero", [](const std::string& hive) { ASSERT_EQ(::symlink("/dev/zero", hive.c_str()), 0); },
         "is damaged (a symbolic link, not a file)", true},
        {"a file beyond the size a hive may have",
         [](const std::string& hive) {
             std::ofstream(hive) << "Windows Registry Editor Version 5.00\n";
             ASSERT_EQ(::truncate(hive.c_str(), static_cast<off_t>(kMaxHiveBytes) + 1), 0);
         },
         "is damaged (larger than 16 MiB)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(fs::path(hive_).parent_path());
        fs::create_directories(fs::path(hive_).parent_path());
        c.make(hive_);
        // Blocked in open, or reading for good: the alarm ends the test.
        ::alarm(30);
        testing::internal::CaptureStderr();
        std::string value;
        {
            TRegIniFile ini("Software\\Vox Software\\Densora");
            value = ini.ReadString("MainForm", "Edit1", "dflt");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        ::alarm(0);
        EXPECT_EQ(value, "dflt");
        EXPECT_NE(err.find(std::string("registry.reg ") + c.said), std::string::npos) << err;
        const auto aside = FilesStartingWith("registry.reg.broken-");
        ASSERT_EQ(aside.size(), 1u);
        struct stat st {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.isLink) << "the very entry is set aside, not what it names";
        // Settings are saved again, to a regular file of their own.
        {
            TRegIniFile ini("Software\\Vox Software\\Densora");
            ini.WriteString("MainForm", "Edit1", "new");
        }
        ASSERT_EQ(::lstat(hive_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        TRegIniFile again("Software\\Vox Software\\Densora");
        EXPECT_EQ(again.ReadString("MainForm", "Edit1", "dflt"), "new");
    }
}

TEST_F(RegistryTest, AFolderThatCannotBeSyncedAfterTheRenameFailsTheSave)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the folder to another user";
    // A folder its user may write to but not open: the new file goes in,
    // the folder cannot be synced, and the save must say so.
    const fs::path folder = fs::path(hive_).parent_path();
    fs::create_directories(folder);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((dir_ / "config").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    const std::string hive = hive_;
    const int rc = densora::test::AsNobody(false, [&] {
        HiveFile file(hive);
        Change c;
        c.What = Change::SetValue;
        c.Path = {"HKEY_CURRENT_USER", "Software"};
        c.Name = "v";
        c.Type = REG_SZ;
        c.Data = std::string("1\0", 2);
        try {
            file.Save({c});
        } catch (const std::system_error& e) {
            return std::string(e.what()).find("to sync it") != std::string::npos;
        }
        return false;
    });
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(rc, 0) << "1: the save did not fail, 3: no user switch";
    EXPECT_NE(FileText().find("\"v\"="), std::string::npos) << "the new content is in place all the same";
}
