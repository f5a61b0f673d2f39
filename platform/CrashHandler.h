#pragma once
// Last words of a crashing process: an unhandled C++ exception or a fatal
// signal writes a report with a backtrace to $XDG_STATE_HOME/densora/ (by
// default ~/.local/state/densora/) and to stderr, then the process dies as it
// would have without us (same signal, so exit codes and core dumps stay).
// Threads that fault at the same time each add their part to the one report,
// in turn, and the process dies once the last part is written. A fault the
// processor raised names its address; a signal someone sent names the sender.
// The handler runs on an alternate signal stack, so that a stack overflow is
// reported too: InstallCrashHandler gives the calling thread one, every other
// thread makes its own with AltSignalStack (platform/AltSignalStack.h).
// A report names the program's build id, which finds its debug information.
// Reports do not pile up: when a program starts, only the newest 20 in the
// folder stay.

namespace densora::platform {

// programName names the report; call once, early in main.
void InstallCrashHandler(const char* programName);

// The folder reports go to (set by InstallCrashHandler; empty before).
const char* CrashReportFolder();

} // namespace densora::platform
