#pragma once
// The number separators that size texts use: the user's locale's (LC_NUMERIC
// after setlocale(LC_ALL, "")), or ones a caller that wants fixed output
// passes to the formatting itself. Nothing process-wide can be changed.
#include <string>

struct TFormatSettings final {
    std::string ThousandSeparator; // may be empty (the C locale groups nothing)
    std::string DecimalSeparator = ".";
};

// The locale's separators, read the first time they are asked for (after the
// program has set its locale); safe on any thread.
[[nodiscard]] TFormatSettings FormatSettings();
// Reads the separators of the locale now in force for LC_NUMERIC.
[[nodiscard]] TFormatSettings LocaleFormatSettings();
