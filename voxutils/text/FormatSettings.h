#pragma once
// The number separators that size texts use. They start as the user's locale
// has them (LC_NUMERIC after setlocale(LC_ALL, "")) and can be set, for a test
// or a caller that wants fixed output, like a process-wide format setting.
#include <string>

struct TFormatSettings final {
    std::string ThousandSeparator; // may be empty (the C locale groups nothing)
    std::string DecimalSeparator = ".";
};

// A copy of the current settings; safe on any thread.
[[nodiscard]] TFormatSettings FormatSettings();
void SetFormatSettings(const TFormatSettings& settings);
// Reads the separators of the locale now in force for LC_NUMERIC.
[[nodiscard]] TFormatSettings LocaleFormatSettings();
