#pragma once
// Switches compression of a folder and everything in it, entry by entry,
// relative to the open descriptor of each folder: no full path is ever
// looked up, so trees deeper than PATH_MAX are switched like any other and no
// symbolic link is followed at any level. A refused entry is noted and the
// walk goes on.
#include "platform/CompressionResult.h"

#include <string>

namespace densora::platform {

// The folder `name` of parentFd (AT_FDCWD for a path; a final symbolic link is
// refused, not followed) first, so that what is made in it later inherits the
// setting; then its files and, with recursive, its subfolders the same way.
// When the folder's own setting is refused nothing inside it is touched.
// shownPath names the folder in refusals.
[[nodiscard]] CompressionResult SwitchTree(int parentFd, const char* name, const std::string& shownPath,
                                           bool recursive, const CompressionOptions& options);

// The same for a path (with or without trailing "/").
[[nodiscard]] CompressionResult SwitchTree(const std::string& path, bool recursive, const CompressionOptions& options);

} // namespace densora::platform
