/*
 * Finds the user's folders from the environment and the user-dirs.dirs file. UserDir reads the
 * whole file, ParseUserDirsEntry runs over its lines, and ParseUserDirsLine turns one assignment
 * into an absolute path. An empty string means "no answer" at every level, so an unreadable file,
 * a missing entry and a malformed line all end in the same fallback.
 */
#include "shell/XdgDirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace densora::shell::xdg {

using densora::platform::StripTrailingSlashes;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of one line when it assigns key, else empty.
std::string ParseUserDirsLine(std::string_view line, const std::string& key, const std::string& home)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.substr(0, key.size()) != key)
        return {};
    // The "=" must follow the key directly: this refuses a longer name that merely starts with the
    // key, and also a blank before the "=", which a shell would not read as an assignment.
    line.remove_prefix(key.size());
    if (line.empty() || line.front() != '=')
        return {};
    line.remove_prefix(1);
    // The value is "$HOME/relative" or "/absolute", in double quotes, with
    // backslash escapes as a shell would read them.
    if (line.size() < 2 || line.front() != '"')
        return {};
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // The character after a backslash is taken literally, so \" does not end the value. Text
        // after the closing quote is ignored.
        if (c == '\\' && i + 1 < line.size()) {
            value += line[++i];
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            value += c;
        }
    }
    if (!closed)
        return {};
    // With home /home/u, "$HOME/Pictures" leaves the tail "/Pictures" and gives /home/u/Pictures.
    // A tail that does not start with "/", as in "$HOMEDIR/x", belongs to another variable and is
    // refused.
    if (value.rfind("$HOME", 0) == 0) {
        const std::string_view tail = std::string_view(value).substr(5);
        if (!tail.empty() && tail.front() != '/')
            return {};
        if (home.empty())
            return {};
        value = home + std::string(tail);
    } else if (value.empty() || value.front() != '/') {
        return {};
    }
    return StripTrailingSlashes(value);
}

} // namespace

std::string ParseUserDirsEntry(std::string_view fileText, std::string_view name, const std::string& home)
{
    // The file is read as a shell reads it: a later assignment overrides an
    // earlier one, and a line that cannot be read assigns nothing.
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::string found;
    std::string_view rest = fileText;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        // Only a non-empty result replaces found, so a malformed later line leaves an earlier good
        // value standing.
        if (std::string value = ParseUserDirsLine(line, key, home); !value.empty())
            found = std::move(value);
    }
    return found;
}

std::string UserDir(std::string_view name)
{
    const std::string home = HomeDir();
    if (home.empty())
        return {};
    const std::string config = ConfigHome();
    std::string dir;
    if (!config.empty())
        dir = ParseUserDirsEntry(ReadFile(config + "/user-dirs.dirs"), name, home);
    const bool desktop = name == "DESKTOP";
    // A home of "/" is handled apart because joining it would give "//Desktop".
    if (dir.empty())
        return desktop ? (home == "/" ? "/Desktop" : home + "/Desktop") : std::string();
    // The comparison works because the parser strips trailing slashes: "$HOME/" becomes /home/u
    // and equals a home of /home/u.
    if (dir == home && !desktop)
        return {};
    return dir;
}

std::string TrashFilesDir()
{
    const std::string data = DataHome();
    return data.empty() ? std::string() : data + "/Trash/files";
}

} // namespace densora::shell::xdg
