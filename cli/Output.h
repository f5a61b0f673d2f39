#pragma once
#include <iosfwd>

namespace densora::cli {

// Writes out what is buffered. A report that never reached its reader (a
// full disk, a closed pipe) is no success: false, with the reason on err.
// The stream may have failed on a write before this flush; nothing runs
// between the output and this check, so errno still tells why.
bool Delivered(std::ostream& out, std::ostream& err);

} // namespace densora::cli
