#pragma once
// TVoxForm: base of the program's own top-level windows. It restores the
// window's placement and control values before OnShow runs, saves them before
// OnClose runs, and sees every key before the controls do.
#include <QMainWindow>

enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };

class TVoxForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TVoxForm(QWidget* parent = nullptr);
    ~TVoxForm() override;

    [[nodiscard]] TFormBorderStyle BorderStyle() const noexcept { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle style) { borderStyle_ = style; }

protected:
    // The derived window's OnShow, OnClose and OnKeyDown. FormClose may set
    // accept to false to keep the window open; the state is saved all the same.
    virtual void FormShow() {}
    virtual void FormClose(bool& accept) { (void)accept; }
    virtual void FormKeyDown(int key, Qt::KeyboardModifiers modifiers) { (void)key; (void)modifiers; }

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TFormBorderStyle borderStyle_ = bsSizeable;
};
