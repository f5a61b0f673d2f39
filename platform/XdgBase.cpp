#include "platform/XdgBase.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace densora::platform {

namespace {

// XDG base-directory variables with relative values are ignored.
std::string AbsoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return StripTrailingSlashes(value);
}

std::string UnderHome(const char* env, const char* fallback)
{
    std::string dir = AbsoluteEnv(env);
    if (!dir.empty())
        return dir;
    const std::string home = HomeDir();
    if (home.empty())
        return {};
    // A home of "/" already ends in a slash; joining as usual would give "//.config".
    return home == "/" ? std::string("/") + fallback : home + "/" + fallback;
}

} // namespace

std::string StripTrailingSlashes(std::string path)
{
    // Stopping at one character keeps "/" and also copes with an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string HomeDir()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return StripTrailingSlashes(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return {};
    return StripTrailingSlashes(found->pw_dir);
}

std::string ConfigHome()
{
    return UnderHome("XDG_CONFIG_HOME", ".config");
}
std::string DataHome()
{
    return UnderHome("XDG_DATA_HOME", ".local/share");
}
std::string CacheHome()
{
    return UnderHome("XDG_CACHE_HOME", ".cache");
}
std::string StateHome()
{
    return UnderHome("XDG_STATE_HOME", ".local/state");
}

} // namespace densora::platform
