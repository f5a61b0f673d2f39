#include "listview/LocaleParse.h"

#include <QDate>
#include <QRegularExpression>
#include <QTime>

#include <optional>

namespace {

// The first separator character of a locale format ("dd.MM.yyyy" → ".").
QChar SeparatorOf(const QString& format)
{
    for (QChar c : format)
        if (!c.isLetter() && !c.isSpace() && c != QLatin1Char('\''))
            return c;
    return {};
}

QStringList DateFormats(const QLocale& locale)
{
    QStringList formats;
    for (QLocale::FormatType type : {QLocale::ShortFormat, QLocale::LongFormat}) {
        const QString f = locale.dateFormat(type);
        formats << f;
        if (f.contains(QLatin1String("yyyy")))
            formats << QString(f).replace(QLatin1String("yyyy"), QLatin1String("yy"));
        else if (f.contains(QLatin1String("yy")))
            formats << QString(f).replace(QLatin1String("yy"), QLatin1String("yyyy"));
    }
    return formats;
}

QStringList TimeFormats(const QLocale& locale)
{
    QStringList formats;
    for (QLocale::FormatType type : {QLocale::ShortFormat, QLocale::LongFormat}) {
        const QString f = locale.timeFormat(type);
        formats << f;
        if (!f.contains(QLatin1Char('s')))
            formats << QString(f).replace(QLatin1String("mm"), QLatin1String("mm:ss"));
    }
    return formats;
}

} // namespace

const TLocaleFormats& CurrentLocaleFormats()
{
    thread_local std::optional<TLocaleFormats> cached;
    const QLocale locale;
    if (!cached || cached->locale != locale) {
        cached = TLocaleFormats{locale,
                                SeparatorOf(locale.dateFormat(QLocale::ShortFormat)),
                                SeparatorOf(locale.timeFormat(QLocale::ShortFormat)),
                                DateFormats(locale),
                                TimeFormats(locale),
                                locale.groupSeparator(),
                                locale.decimalPoint()};
    }
    return *cached;
}

bool TryParseNumber(const QString& text, const TLocaleFormats& formats, double& value)
{
    QString s = text;
    const qsizetype blank = s.indexOf(QLatin1Char(' '));
    if (blank >= 0)
        s.truncate(blank);
    if (!formats.group.isEmpty())
        s.remove(formats.group);
    if (!formats.decimal.isEmpty() && formats.decimal != QLatin1String("."))
        s.replace(formats.decimal, QLatin1String("."));
    static const QRegularExpression number(QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)"));
    if (!number.match(s).hasMatch())
        return false;
    bool ok = false;
    value = QLocale::c().toDouble(s, &ok);
    return ok;
}

namespace {

QDate ReadDate(const QString& text, const TLocaleFormats& formats)
{
    for (const QString& f : formats.dateFormats) {
        const QDate d = formats.locale.toDate(text, f);
        if (d.isValid())
            return d;
    }
    return {};
}

QTime ReadTime(const QString& text, const TLocaleFormats& formats)
{
    for (const QString& f : formats.timeFormats) {
        const QTime t = formats.locale.toTime(text, f);
        if (t.isValid())
            return t;
    }
    return {};
}

// Days since 30 December 1899, the fraction being the time of day.
double DayNumber(const QDate& date)
{
    return static_cast<double>(date.toJulianDay() - QDate(1899, 12, 30).toJulianDay());
}
double DayFraction(const QTime& time)
{
    return time.msecsSinceStartOfDay() / 86400000.0;
}

} // namespace

bool TryParseDateTime(const QString& text, const TLocaleFormats& formats, double& value)
{
    value = 0;
    const QChar dateSep = formats.dateSeparator;
    const QChar timeSep = formats.timeSeparator;
    bool hasDate = false;
    if (!dateSep.isNull()) {
        const qsizetype first = text.indexOf(dateSep);
        if (first >= 0)
            hasDate = first == text.size() - 1 || text.indexOf(dateSep, first + 1) >= 0;
    }
    const bool hasTime = !timeSep.isNull() && text.contains(timeSep);
    if (!hasDate && !hasTime)
        return false;
    const QString s = text.trimmed();
    if (hasDate && hasTime) {
        // The date and the time are separated by the first blank after the date.
        for (qsizetype split = s.indexOf(QLatin1Char(' ')); split > 0; split = s.indexOf(QLatin1Char(' '), split + 1)) {
            const QDate d = ReadDate(s.left(split), formats);
            const QTime t = ReadTime(s.mid(split + 1).trimmed(), formats);
            if (d.isValid() && t.isValid()) {
                value = DayNumber(d) + DayFraction(t);
                return true;
            }
        }
        return false;
    }
    if (hasDate) {
        const QDate d = ReadDate(s, formats);
        if (!d.isValid())
            return false;
        value = DayNumber(d);
        return true;
    }
    const QTime t = ReadTime(s, formats);
    if (!t.isValid())
        return false;
    value = DayFraction(t);
    return true;
}
