#pragma once
// Reading a list cell's text as a number or a date-time the way the user's
// locale writes them, for the list's built-in comparison.
#include <QChar>
#include <QLocale>
#include <QString>
#include <QStringList>

// What the parsers read from a locale, worked out once per locale.
struct TLocaleFormats final {
    QLocale locale;
    QChar dateSeparator;
    QChar timeSeparator;
    QStringList dateFormats;
    QStringList timeFormats;
    QString group;
    QString decimal;
};

// The formats of the current default locale (cached per thread until the
// default locale changes).
[[nodiscard]] const TLocaleFormats& CurrentLocaleFormats();

// The part before the first blank, without group separators and with the
// decimal separator read as a point, as one decimal floating-point number.
[[nodiscard]] bool TryParseNumber(const QString& text, const TLocaleFormats& formats, double& value);

// A date, a time or both in the locale's formats, as days since 30 December
// 1899 with the time of day as the fraction; 0 when the text does not read.
[[nodiscard]] bool TryParseDateTime(const QString& text, const TLocaleFormats& formats, double& value);
