#pragma once
// The process-wide state of the shell components, made on first use (the
// components' start-up) and kept for the whole run.
#include "shell/ShellFolder.h"

#include <stdexcept>
#include <string>

namespace densora::shell {

inline constexpr const char* kCannotOpenShell = "Zandor Components: Cannot open Shell!";

struct ShellState final {
    ShellFolderRef desktopFolder;
    std::string systemDriveRoot; // the root of the system's own files, with its "/"
    bool isOldShell = false;
};

// Throws std::runtime_error(kCannotOpenShell) when the desktop cannot be had;
// a later call tries again.
[[nodiscard]] const ShellState& ZandorShell();
// The start-up of the shell components: the desktop (or the error above) and
// the reserved menu command identifiers 0 to 255.
void StartZandorUnit();

[[nodiscard]] inline const ShellFolderRef& DesktopFolder()
{
    return ZandorShell().desktopFolder;
}

} // namespace densora::shell
