#include "voxutils/text/FormatSettings.h"

#include <clocale>

TFormatSettings LocaleFormatSettings()
{
    TFormatSettings s;
    if (const lconv* lc = std::localeconv()) {
        s.ThousandSeparator = lc->thousands_sep ? lc->thousands_sep : "";
        s.DecimalSeparator = (lc->decimal_point && *lc->decimal_point) ? lc->decimal_point : ".";
    }
    return s;
}

TFormatSettings FormatSettings()
{
    // localeconv may not be called while another thread reads it: read once.
    static const TFormatSettings locale = LocaleFormatSettings();
    return locale;
}
