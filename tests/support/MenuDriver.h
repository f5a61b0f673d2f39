#pragma once
// Chooses in the next pop-up menu that opens as a person does with the
// keyboard: Down until the entry is highlighted, Right into a sub-menu,
// Return on the entry (or Esc when it is not there to choose). The menu is
// the real one, shown by QMenu::exec; the driver works from a timer of the
// window's thread, which that menu's own event loop serves. Header-only: it
// needs Qt, and the support library is also linked into tests without it.
#include <QApplication>
#include <QMenu>
#include <QObject>
#include <QTest>
#include <QTimer>

namespace densora::test {

class MenuDriver final : public QObject {
public:
    MenuDriver()
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    }

    // Captions from the top menu down to the entry; empty: the menu is
    // dismissed. Arms the driver for the next menu to open.
    void Choose(QStringList path)
    {
        path_ = std::move(path);
        step_ = 0;
        done_ = false;
        chosen_ = false;
        last_ = nullptr;
        shown_.clear();
        timer_.start();
    }
    // A menu was seen and the choice made or the menu dismissed.
    [[nodiscard]] bool Done() const noexcept { return done_; }
    // The entry was there and was chosen.
    [[nodiscard]] bool Chosen() const noexcept { return chosen_; }
    // The visible captions of the top menu, separators as "-".
    [[nodiscard]] const QStringList& Shown() const noexcept { return shown_; }
    // Its enabled entries.
    [[nodiscard]] const QStringList& Enabled() const noexcept { return enabled_; }
    [[nodiscard]] QMenu* TopMenu() const noexcept { return top_; }

private:
    void Tick()
    {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || menu == last_)
            return;
        last_ = menu;
        if (step_ == 0) {
            top_ = menu;
            shown_.clear();
            enabled_.clear();
            for (QAction* a : menu->actions()) {
                if (!a->isVisible())
                    continue;
                shown_ << (a->isSeparator() ? QStringLiteral("-") : a->text());
                if (!a->isSeparator() && a->isEnabled())
                    enabled_ << a->text();
            }
        }
        QAction* target = nullptr;
        if (step_ < path_.size())
            for (QAction* a : menu->actions())
                if (a->isVisible() && a->isEnabled() && !a->isSeparator() && a->text() == path_[step_])
                    target = a;
        if (!target) {
            Finish(menu, Qt::Key_Escape, false);
            return;
        }
        for (qsizetype i = 0; i <= menu->actions().size() && menu->activeAction() != target; ++i)
            QTest::keyClick(menu, Qt::Key_Down);
        if (menu->activeAction() != target) {
            Finish(menu, Qt::Key_Escape, false);
            return;
        }
        if (++step_ < path_.size()) {
            // The sub-menu opens; the next tick finds it.
            QTest::keyClick(menu, Qt::Key_Right);
            return;
        }
        Finish(menu, Qt::Key_Return, true);
    }
    void Finish(QMenu* menu, Qt::Key key, bool chosen)
    {
        timer_.stop();
        done_ = true;
        chosen_ = chosen;
        if (key == Qt::Key_Escape) {
            // Every open level closes.
            QWidget* open = menu;
            for (int level = 0; open && level < 8; ++level, open = QApplication::activePopupWidget())
                QTest::keyClick(open, Qt::Key_Escape);
            return;
        }
        QTest::keyClick(menu, key);
    }

    QTimer timer_;
    QStringList path_;
    qsizetype step_ = 0;
    bool done_ = false;
    bool chosen_ = false;
    QMenu* last_ = nullptr;
    QMenu* top_ = nullptr;
    QStringList shown_;
    QStringList enabled_;
};

} // namespace densora::test
