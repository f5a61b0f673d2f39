/*
 * Installs the crash handler first, then passes the arguments after the program name to the
 * command runner and returns its result.
 */
#include "cli/Commands.h"
#include "platform/CrashHandler.h"

#include <clocale>
#include <iostream>

int main(int argc, char** argv)
{
    densora::platform::InstallCrashHandler(argv[0]);
    // Size texts use the user's thousands separator.
    std::setlocale(LC_ALL, "");
    std::ios::sync_with_stdio(false);
    return densora::cli::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
