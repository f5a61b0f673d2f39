#include "app/ElidingLabel.h"

#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>

TElidingLabel::TElidingLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

bool TElidingLabel::Elided() const
{
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QSize TElidingLabel::minimumSizeHint() const
{
    return {0, QLabel::minimumSizeHint().height()};
}

QSize TElidingLabel::sizeHint() const
{
    return {0, QLabel::sizeHint().height()};
}

void TElidingLabel::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, static_cast<int>(alignment() | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
}

bool TElidingLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && Elided()) {
        // What the line could not show comes first, then what the tip says
        // of it.
        const auto* help = static_cast<QHelpEvent*>(event);
        const QString tip = toolTip().isEmpty() ? text() : text() + QStringLiteral("\n\n") + toolTip();
        QToolTip::showText(help->globalPos(), tip, this);
        return true;
    }
    return QLabel::event(event);
}
