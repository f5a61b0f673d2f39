#include "shell/qt/Zandor.h"

#include <QApplication>
#include <QMainWindow>
#include <QWidget>

namespace densora::shell {

TZandor::TZandor(QObject* owner) : QObject(owner)
{
}

TZandor::~TZandor() = default;

WindowHandle TZandor::OwnerControlWindow() const
{
    auto* widget = qobject_cast<QWidget*>(parent());
    return widget ? HandleOfWindow(widget->window()) : 0;
}

WindowHandle TZandor::ApplicationWindow() const
{
    return GetMainWindowHandle();
}

WindowHandle GetMainWindowHandle()
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;
    QWidget* hidden = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(widget))
            continue;
        if (widget->isVisible())
            return HandleOfWindow(widget);
        if (!hidden)
            hidden = widget;
    }
    return hidden ? HandleOfWindow(hidden) : 0;
}

WindowHandle HandleOfWindow(QWidget* widget)
{
    return widget ? static_cast<WindowHandle>(widget->winId()) : 0;
}

QWidget* WindowOfHandle(WindowHandle handle)
{
    return handle ? QWidget::find(static_cast<WId>(handle)) : nullptr;
}

} // namespace densora::shell
