#include "voxutils/version/VersionInfo.h"

#include "voxutils/version/VersionResource.h"

#include <unistd.h>

#include <vector>

std::string GetVersionInfoText(std::uint8_t Kind, const std::string& ModulePath)
{
    // The running program is read through /proc/self/exe rather than by its
    // name, so an executable replaced or deleted since start still answers
    // with its own version.
    const std::vector<std::uint8_t> block =
        densora::voxutils::ReadVersionBlockFromFile(ModulePath.empty() ? std::string("/proc/self/exe") : ModulePath);
    if (block.empty())
        return {};
    return densora::voxutils::VersionInfoTextFromBlock(Kind, block);
}

std::string GetOwnModuleFileName()
{
    // readlink does not say whether it truncated, so grow until it fits.
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20))
            return {};
        buf.resize(buf.size() * 2);
    }
}
