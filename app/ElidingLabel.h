#pragma once
// TElidingLabel: a one-line label that never asks for more width than it is
// given. A text too long for it is drawn cut with "...", and its tooltip then
// starts with the whole text; text() is always the whole text.
#include <QLabel>

class TElidingLabel final : public QLabel {
    Q_OBJECT
public:
    explicit TElidingLabel(QWidget* parent = nullptr);

    // The text does not fit the label's width as it stands.
    [[nodiscard]] bool Elided() const;
    [[nodiscard]] QSize minimumSizeHint() const override;
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};
