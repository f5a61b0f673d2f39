#pragma once
// Starting programs and opening URIs on the desktop.
#include <memory>
#include <string>
#include <vector>

namespace densora::shell {

// Starts programs and opens URIs. Replaceable, so that tests see what would
// have been started without starting anything.
class DesktopLauncher {
public:
    virtual ~DesktopLauncher() = default;
    // The desktop's default application for the URI.
    virtual bool OpenDefault(const std::string& uri, std::string& why) = 0;
    // One application (by desktop id) with the URIs.
    virtual bool LaunchApp(const std::string& appId, const std::vector<std::string>& uris, std::string& why) = 0;
    // The program with exactly these arguments, without a shell; argv[0] is
    // what the program sees as its name.
    virtual bool StartProcess(const std::string& program, const std::vector<std::string>& argv, std::string& why) = 0;
};

// Through GIO; programs start detached, so none lingers as a zombie.
[[nodiscard]] std::shared_ptr<DesktopLauncher> MakeDesktopLauncher();

} // namespace densora::shell
