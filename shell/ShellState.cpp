#include "shell/ShellState.h"

#include "shell/MenuCommandIds.h"
#include "shell/Namespace.h"

namespace densora::shell {

namespace {

ShellState StartShell()
{
    ShellState state;
    ShellResult error = kShellOk;
    state.desktopFolder = CreateDesktopFolder(error);
    if (!state.desktopFolder)
        throw std::runtime_error(kCannotOpenShell);
    // Everything of the system lives under the one root.
    state.systemDriveRoot.assign(1, '/'); // (assigning "/" trips a false -Wrestrict in g++ 12)
    state.isOldShell = false;
    return state;
}

} // namespace

const ShellState& ZandorShell()
{
    // A throwing initialiser leaves the static uninitialised, so the next
    // call starts over.
    static const ShellState state = StartShell();
    return state;
}

void StartZandorUnit()
{
    (void)ZandorShell();
    (void)MenuCommandIds();
}

} // namespace densora::shell
