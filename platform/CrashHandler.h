#pragma once
// Last words of a crashing process: an unhandled C++ exception or a fatal
// signal writes a report with a backtrace to $XDG_STATE_HOME/densora/ (by
// default ~/.local/state/densora/) and to stderr, then the process dies as it
// would have without us (same signal, so exit codes and core dumps stay).

namespace densora::platform {

// programName names the report; call once, early in main.
void InstallCrashHandler(const char* programName);

// The folder reports go to (set by InstallCrashHandler; empty before).
const char* CrashReportFolder();

} // namespace densora::platform
