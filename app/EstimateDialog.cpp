#include "app/EstimateDialog.h"

#include "report/EstimateReport.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TEstimateDialog::TEstimateDialog(const densora::estimate::EstimateResult& result, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("EstimateDialog"));
    setWindowTitle(QStringLiteral("Estimated saving - ") +
                   QString::fromStdString(densora::report::AlgorithmText(result)));
    auto* layout = new QVBoxLayout(this);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("EstimateText"));
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The table lines up in columns only in a fixed-width font.
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The same text as densora-cli estimate prints; names are shown as the
    // locale decodes them.
    text_->setPlainText(
        QString::fromUtf8(densora::report::FormatEstimate(result, densora::report::ReportFormat::Text)));
    layout->addWidget(text_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* copy = buttons->addButton(QStringLiteral("&Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("CopyButton"));
    connect(copy, &QPushButton::clicked, this, &TEstimateDialog::CopyText);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    const QFontMetrics metrics(text_->font());
    resize(std::min(metrics.horizontalAdvance(QLatin1Char('x')) * 100, 1000), 360);
}

void TEstimateDialog::CopyText()
{
    QApplication::clipboard()->setText(text_->toPlainText());
}
