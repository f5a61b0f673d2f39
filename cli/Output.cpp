/*
 * Flushes an output stream and reports on err when that or an earlier write failed.
 */
#include "cli/Output.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace densora::cli {

bool Delivered(std::ostream& out, std::ostream& err)
{
    out.flush();
    if (out)
        return true;
    // Saved first, since writing to err may change errno.
    const int e = errno;
    err << "densora-cli: cannot write the output" << (e != 0 ? std::string(": ") + std::strerror(e) : std::string())
        << "\n";
    return false;
}

} // namespace densora::cli
