#pragma once
// How file names, which are arbitrary bytes, are written into the report's
// text, TSV and JSON output.
#include <string>

namespace densora::report {

// A JSON string literal (with its quotes). Valid UTF-8 passes through; each
// maximal invalid byte sequence becomes U+FFFD (as \ufffd), so the output is
// always valid JSON even for names that are not UTF-8.
[[nodiscard]] std::string JsonString(const std::string& bytes);

// Whether bytes are valid UTF-8 throughout (so JsonString keeps them exactly).
[[nodiscard]] bool ValidUtf8(const std::string& bytes);

// RFC 4648 base64 with padding.
[[nodiscard]] std::string Base64(const std::string& bytes);
// The bytes back out of Base64's text; false when it is not such a text.
[[nodiscard]] bool FromBase64(const std::string& text, std::string& bytes);

// `"key": "text"` for a name or path, and when its bytes are not UTF-8 (so
// the text has U+FFFD in their place) also `"key_bytes": "base64"` with the
// exact bytes, after sep.
[[nodiscard]] std::string JsonNameFields(const std::string& key, const std::string& bytes, const char* sep = ", ");

// One field of a line-oriented output (TSV, the text table, the progress
// line): backslash, tab, newline, carriage return become \\ \t \n \r, other
// control characters (C0, DEL, and C1 written as UTF-8) \xHH for each byte.
// Everything else, including bytes that are not UTF-8, passes through
// unchanged, so a name can be recovered exactly.
[[nodiscard]] std::string EscapeField(const std::string& bytes);

// Characters a terminal will show for valid UTF-8; an invalid byte counts one.
[[nodiscard]] std::size_t DisplayWidth(const std::string& text);

// text padded with spaces to width terminal columns, on the left when right
// is set (numbers line up at their end); a wider text is returned whole.
[[nodiscard]] std::string Pad(const std::string& text, std::size_t width, bool right);

} // namespace densora::report
