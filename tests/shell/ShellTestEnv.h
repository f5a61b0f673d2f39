/*
 * Gives each derived test a private environment: SetUp builds the folder tree and redirects the
 * variables through SetEnv, and TearDown puts the old values back before it deletes the tree.
 * SetEnv is what fills saved_, so a variable changed by a direct setenv call is not restored. A
 * fixture that overrides SetUp or TearDown has to call the base version too.
 */
#pragma once
// A home of its own for every shell test: HOME and the XDG variables point
// into a fresh temporary folder, which is removed afterwards together with
// whatever the test built there.
#include "support/TempTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace shelltest {

class ShellEnvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree_.emplace("shell");
        root_ = tree_->Root();
        home_ = root_ + "/home";
        MakeDir(home_);
        SetEnv("HOME", home_);
        SetEnv("XDG_CONFIG_HOME", home_ + "/.config");
        SetEnv("XDG_DATA_HOME", home_ + "/.local/share");
        SetEnv("XDG_CACHE_HOME", home_ + "/.cache");
        MakeDir(home_ + "/.config");
    }

    void TearDown() override
    {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        tree_.reset();
    }

    void SetEnv(const std::string& name, const std::string& value)
    {
        // Remembers a name's first value only, so a second SetEnv on HOME does not replace the
        // real value with the test's. An empty optional means the variable was unset, and TearDown
        // unsets it again.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    static void MakeDir(const std::string& path)
    {
        // Missing parents are made too, and a folder that is already there is no error.
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        ASSERT_FALSE(ec) << path;
    }

    static void MakeFile(const std::string& path, const std::string& content = "x")
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }

    void WriteUserDirs(const std::string& text) { MakeFile(home_ + "/.config/user-dirs.dirs", text); }

    std::string root_;
    std::string home_;

private:
    std::optional<densora::test::TempTree> tree_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace shelltest
