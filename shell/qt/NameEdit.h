#pragma once
// Editing a file name as text when its bytes need not be UTF-8: the name is
// shown with one replacement character per byte that does not decode, and
// the edited text goes back to bytes keeping the name's own bytes wherever
// the user left the text as it was.
#include <QString>

#include <string>

namespace densora::shell {

// The name as the user edits it: valid UTF-8 decoded, every other byte one U+FFFD.
[[nodiscard]] QString EditableName(const std::string& name);

// The bytes of the edited name: the unchanged start and end of the text keep
// the old name's bytes, the part in between is written as UTF-8.
[[nodiscard]] std::string NameFromEdit(const std::string& oldName, const QString& edited);

} // namespace densora::shell
