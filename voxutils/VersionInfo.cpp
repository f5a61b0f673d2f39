#include "voxutils/VersionInfo.h"

#include <unistd.h>

#include <climits>

// Placeholder until the resource parser lands.
std::string GetVersionInfoText(std::uint8_t, const std::string&) { return {}; }

std::string GetOwnModuleFileName()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
