#pragma once
// The window uses the same crash handler as the command line.
#include "platform/CrashHandler.h"

inline void InstallCrashHandler(const char* programName)
{
    densora::platform::InstallCrashHandler(programName);
}
