#pragma once
// The result of an estimate: per row and in total, with the algorithm used,
// as text that can be selected and copied.
#include "estimate/Estimator.h"

#include <QDialog>

class QPlainTextEdit;

class TEstimateDialog : public QDialog {
    Q_OBJECT
public:
    TEstimateDialog(const densora::estimate::EstimateResult& result, QWidget* parent = nullptr);

    [[nodiscard]] QPlainTextEdit* TextView() const noexcept { return text_; }
    // Puts the whole text on the clipboard.
    void CopyText();

private:
    QPlainTextEdit* text_ = nullptr;
};
