#include "app/ScanRow.h"

#include <QApplication>
#include <QHash>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStringList>
#include <QPalette>

#include <algorithm>
#include <cstring>
#include <limits>

using densora::report::ColumnKey;
using densora::report::SortKeys;

TScanRow::TScanRow(const densora::report::BuiltRow& built, std::string_view name)
    : state_(static_cast<std::int8_t>(built.state)),
      nameSize_(
          static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), std::numeric_limits<std::uint16_t>::max()))),
      icon_(built.iconIndex),
      size_(built.size),
      onDisk_(built.onDisk),
      name_(name.data())
{
    SetKeys(built.keys);
}

QString TScanRow::Text(int column) const
{
    if (column <= 0)
        return QString::fromLocal8Bit(name_, static_cast<qsizetype>(nameSize_));
    if (column > 3)
        return {};
    const densora::report::ColumnTexts texts = densora::report::ColumnTextsOf(size_, onDisk_);
    const std::string& text = column == 1 ? texts.size : (column == 2 ? texts.onDisk : texts.ratio);
    return QString::fromStdString(text);
}

namespace {

// Beside the scan's marks: something inside could not be read.
constexpr std::uint8_t kMarkUnread = 8;

// A badge of its own shape in a corner of its own, so that a row with two
// marks shows both and a mark does not rest on colour alone.
void PaintBadges(QPainter& p, int side, std::uint8_t marks)
{
    const int b = side / 2 + 1; // badge size
    p.setRenderHint(QPainter::Antialiasing, true);
    if (marks & kEntrySymbolicLink) {
        // An arrow out of a white square, bottom left: it points elsewhere.
        const QRectF r(0.5, side - b - 0.5, b, b);
        p.setPen(QPen(QColor(40, 40, 40), 1));
        p.setBrush(Qt::white);
        p.drawRect(r);
        p.setPen(QPen(QColor(0, 90, 200), 1.6));
        p.drawLine(QPointF(r.left() + 2, r.bottom() - 2), QPointF(r.right() - 2, r.top() + 2));
        p.drawLine(QPointF(r.right() - 2, r.top() + 2), QPointF(r.right() - 2, r.top() + b / 2.0));
        p.drawLine(QPointF(r.right() - 2, r.top() + 2), QPointF(r.right() - b / 2.0, r.top() + 2));
    }
    if (marks & kEntryOtherFileSystem) {
        // A drive, bottom right: a dark plate with a green light.
        const QRectF r(side - b - 0.5, side - b / 1.6 - 0.5, b, b / 1.6);
        p.setPen(QPen(QColor(20, 20, 20), 1));
        p.setBrush(QColor(90, 90, 100));
        p.drawRoundedRect(r, 1.5, 1.5);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 220, 60));
        p.drawEllipse(QPointF(r.right() - 2.2, r.center().y()), 1.4, 1.4);
    }
    if (marks & kMarkUnread) {
        // A red disc with a white bar, top left: no entry.
        const QRectF r(0.5, 0.5, b, b);
        p.setPen(QPen(QColor(110, 0, 0), 1));
        p.setBrush(QColor(220, 30, 30));
        p.drawEllipse(r);
        p.setPen(QPen(Qt::white, 1.6));
        p.drawLine(QPointF(r.left() + 2, r.center().y()), QPointF(r.right() - 2, r.center().y()));
    }
    if (marks & kEntryEstimate) {
        // An amber disc with a tilde, top right: about so much.
        const QRectF r(side - b - 0.5, 0.5, b, b);
        p.setPen(QPen(QColor(120, 70, 0), 1));
        p.setBrush(QColor(255, 190, 40));
        p.drawEllipse(r);
        QPainterPath tilde;
        const qreal y = r.center().y();
        tilde.moveTo(r.left() + 1.8, y + 0.8);
        tilde.cubicTo(r.left() + b * 0.35, y - 2.2, r.left() + b * 0.65, y + 2.2, r.right() - 1.8, y - 0.8);
        p.setPen(QPen(QColor(60, 30, 0), 1.3));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tilde);
    }
}

} // namespace

QIcon TScanRow::Decoration(const QIcon& image) const
{
    const std::uint8_t marks = static_cast<std::uint8_t>(marks_ | (unread_ > 0 ? kMarkUnread : 0));
    if (marks == 0 || image.isNull())
        return image;
    // Few pictures and few mark sets: each pair is painted once.
    static QHash<quint64, QIcon> painted;
    const quint64 key = (static_cast<quint64>(image.cacheKey()) << 4) | marks;
    if (const auto found = painted.constFind(key); found != painted.constEnd())
        return *found;
    QIcon marked;
    for (const int side : {16, 32}) {
        QPixmap pixmap = image.pixmap(side, side);
        if (pixmap.isNull())
            continue;
        pixmap.setDevicePixelRatio(1.0);
        pixmap = pixmap.scaled(side, side);
        QPainter p(&pixmap);
        PaintBadges(p, side, marks);
        p.end();
        marked.addPixmap(pixmap);
    }
    painted.insert(key, marked);
    return marked;
}

void TScanRow::SetUnread(std::int64_t count, int error, bool whole) noexcept
{
    unread_ = static_cast<std::uint16_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint16_t>::max()));
    unreadError_ = static_cast<std::uint8_t>(std::clamp(error, 0, 255));
    unreadWhole_ = whole;
}

double TScanRow::BarFraction(int column) const
{
    if (column != 3 || size_ <= 0 || onDisk_ < 0)
        return -1;
    // What more on disk than the data would be (a negative saving) shows no bar.
    return onDisk_ >= size_ ? 0.0 : static_cast<double>(size_ - onDisk_) / static_cast<double>(size_);
}

QString TScanRow::MarksText() const
{
    QStringList lines;
    if (unread_ > 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(unreadError_));
        if (unreadWhole_ && unread_ == 1)
            lines << QStringLiteral("This folder could not be read: ") + why + QStringLiteral("; its figures are 0");
        else
            lines << QString::number(unread_) +
                         (unread_ == std::numeric_limits<std::uint16_t>::max() ? QStringLiteral(" or more")
                                                                               : QString()) +
                         (unread_ == 1 ? QStringLiteral(" entry inside could not be read: ")
                                       : QStringLiteral(" entries inside could not be read: ")) +
                         why + QStringLiteral("; the figures leave them out");
    }
    if (marks_ & kEntrySymbolicLink)
        lines << QStringLiteral("A symbolic link: not followed, its own size is shown");
    if (marks_ & kEntryOtherFileSystem)
        lines << QStringLiteral("Another file system is mounted here: its figures are of that file system");
    if (marks_ & kEntryEstimate) {
        std::string why = densora::report::EstimateReasonsText(1u << estimateReason_);
        if (why.empty())
            why = densora::report::kUnsettledNote;
        lines << (IsFolder() ? QStringLiteral("Sizes on disk inside are estimates: ")
                             : QStringLiteral("The size on disk is an estimate: ")) +
                     QString::fromUtf8(why);
    }
    return lines.join(QLatin1Char('\n'));
}

QString TScanRow::ToolTip(int column) const
{
    const QString marks = MarksText();
    if (column < 1 || column > 3 || size_ >= 1024 || size_ < 0)
        return marks;
    const QLocale locale;
    const auto bytes = [&locale](std::int64_t n) {
        return locale.toString(static_cast<qlonglong>(n)) +
               (n == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    };
    QString tip = bytes(size_);
    if (onDisk_ >= 0)
        tip += QStringLiteral(", ") + bytes(onDisk_) + QStringLiteral(" on disk");
    return marks.isEmpty() ? tip : tip + QLatin1Char('\n') + marks;
}

QColor TScanRow::ColourOfState(int state)
{
    switch (state & 3) {
    case 0:
        return QApplication::palette().color(QPalette::WindowText);
    case 1:
        return QColor(0, 0, 128);
    case 2:
        return QColor(0, 0, 255);
    default:
        return QColor();
    }
}

QColor TScanRow::TextColor() const
{
    return ColourOfState(state_);
}

ColumnKey TScanRow::Key(int column) const noexcept
{
    switch (column) {
    case 1:
        return ColumnKey{sizeUnit_, sizeNumber_};
    case 2:
        return ColumnKey{onDiskUnit_, onDiskNumber_};
    case 3:
        return ColumnKey{0, ratioNumber_};
    default:
        return {};
    }
}

SortKeys TScanRow::Keys() const noexcept
{
    return SortKeys{Key(1), Key(2), Key(3)};
}

void TScanRow::SetKeys(const SortKeys& keys) noexcept
{
    sizeUnit_ = keys.size.unit;
    sizeNumber_ = keys.size.number;
    onDiskUnit_ = keys.onDisk.unit;
    onDiskNumber_ = keys.onDisk.number;
    ratioNumber_ = keys.ratio.number;
}

void TScanRow::Remeasure(std::int64_t size, std::int64_t onDisk)
{
    size_ = size;
    onDisk_ = onDisk;
    SetKeys(densora::report::SortKeysOf(densora::report::ColumnTextsOf(size, onDisk)));
}
