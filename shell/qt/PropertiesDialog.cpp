#include "shell/qt/PropertiesDialog.h"

#include "platform/AltSignalStack.h"
#include "scan/ScanThread.h"
#include "shell/DesktopActions.h"
#include "shell/qt/ShellContextMenu.h"
#include "voxutils/text/SizeText.h"

#include <QApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QVBoxLayout>

#include <atomic>

namespace densora::shell {

namespace {

QString SizeText(std::int64_t bytes)
{
    return QString::fromStdString(FormatByteSize(0, bytes)) + QStringLiteral(" (") + QString::number(bytes) +
           QStringLiteral(" bytes)");
}

} // namespace

TPropertiesDialog::TPropertiesDialog(std::string path, QWidget* parent)
    : QDialog(parent), path_(std::move(path)), alive_(std::make_shared<std::atomic<bool>>(true))
{
    setObjectName(QStringLiteral("PropertiesDialog"));
    const EntryProperties p = DescribeEntry(path_);
    const std::size_t slash = path_.find_last_of('/', path_.size() > 1 ? path_.size() - 2 : 0);
    setWindowTitle(DisplayPath(slash == std::string::npos ? path_ : path_.substr(slash + 1)) +
                   QStringLiteral(" Properties"));

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    auto row = [this, form](const QString& name, const QString& value) {
        auto* label = new QLabel(value, this);
        label->setObjectName(name);
        // Names are outside text: never read as markup.
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(name + QStringLiteral(":"), label);
        return label;
    };
    if (!p.error.empty()) {
        row(QStringLiteral("Error"), QString::fromUtf8(p.error.c_str()));
    } else {
        row(QStringLiteral("Type"), QString::fromUtf8(p.type.c_str()));
        row(QStringLiteral("Location"), DisplayPath(p.location));
        size_ = row(QStringLiteral("Size"), p.measured ? SizeText(p.size) : QStringLiteral("unknown"));
        onDisk_ = row(QStringLiteral("Size on disk"), p.measured ? SizeText(p.onDisk) : QStringLiteral("unknown"));
        row(QStringLiteral("Compression"), QString::fromUtf8(p.compression.c_str()));
        row(QStringLiteral("Modified"),
            QDateTime::fromSecsSinceEpoch(p.modified).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        row(QStringLiteral("Owner"), QString::fromUtf8(p.owner.c_str()));
        row(QStringLiteral("Permissions"), QString::fromUtf8(p.permissions.c_str()));
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    if (p.error.empty() && p.isFolder) {
        size_->setText(QStringLiteral("measuring..."));
        onDisk_->setText(QStringLiteral("measuring..."));
        QPointer<TPropertiesDialog> self(this);
        std::string folder = path_;
        if (folder.empty() || folder.back() != '/')
            folder += '/';
        QThread* thread = QThread::create([self, folder, alive = alive_] {
            const densora::platform::AltSignalStack altStack;
            std::int64_t size = 0;
            std::int64_t onDisk = 0;
            TScan::GetFolderSize(folder, size, onDisk, 0);
            if (!alive->load())
                return;
            QMetaObject::invokeMethod(
                qApp,
                [self, size, onDisk] {
                    if (self)
                        self->ShowSizes(size, onDisk);
                },
                Qt::QueuedConnection);
        });
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->start();
    }
}

TPropertiesDialog::~TPropertiesDialog()
{
    alive_->store(false);
}

void TPropertiesDialog::ShowSizes(std::int64_t size, std::int64_t onDisk)
{
    size_->setText(SizeText(size));
    onDisk_->setText(SizeText(onDisk));
    // Emitted after both labels are set, so a listener that calls Field gets the final sizes.
    Q_EMIT Measured();
}

QString TPropertiesDialog::Field(const QString& name) const
{
    const auto* label = findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

} // namespace densora::shell
