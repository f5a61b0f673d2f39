#include "voxutils/text/FormatSettings.h"

#include <clocale>
#include <mutex>
#include <optional>

namespace {
std::mutex& SettingsMutex()
{
    static std::mutex m;
    return m;
}
std::optional<TFormatSettings>& Current()
{
    static std::optional<TFormatSettings> s;
    return s;
}
} // namespace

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
    std::lock_guard lock(SettingsMutex());
    auto& s = Current();
    if (!s)
        s = LocaleFormatSettings();
    return *s;
}

void SetFormatSettings(const TFormatSettings& settings)
{
    std::lock_guard lock(SettingsMutex());
    Current() = settings;
}
