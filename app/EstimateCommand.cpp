#include "app/EstimateCommand.h"

#include "app/EstimateDialog.h"
#include "estimate/VolumeModel.h"
#include "voxutils/text/SizeText.h"

#include <QPointer>
#include <QCoreApplication>
#include <QProgressDialog>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <thread>

// Shared by the window and the worker; the worker holds it until it ends, so
// it outlives the command if need be.
struct TEstimateCommand::Job {
    std::string folder;
    std::vector<std::string> names;
    std::atomic<bool> cancel{false};
    densora::estimate::EstimateProgress progress;
    densora::estimate::EstimateResult result;
    std::string error; // empty when the estimate ran
};

namespace {

// The worker's part: everything that touches the file system.
void RunJob(TEstimateCommand::Job& job)
{
    // Called off the window's thread, so it touches no widget and leaves its outcome in the job.
    // Each early return sets error first, which is how Done tells a failed run from one that has a
    // result.
    densora::estimate::VolumeModel volume;
    if (!densora::estimate::QueryVolumeModel(job.folder, volume)) {
        job.error = std::string("Cannot read the file system of ") + job.folder + ": " + std::strerror(errno);
        return;
    }
    if (!volume.supported) {
        job.error = "The file system (" + volume.fileSystem + ") has no file based compression";
        return;
    }
    const auto options = densora::estimate::OptionsFor(volume, std::nullopt, std::nullopt, false);
    if (!densora::estimate::EstimateFolder(job.folder, job.names, options, job.result, &job.cancel, &job.progress)) {
        job.error = std::string("Cannot open ") + job.folder + ": " + std::strerror(errno);
        return;
    }
    job.result.fileSystem = volume.fileSystem;
    job.result.supported = true;
}

} // namespace

TEstimateCommand::TEstimateCommand(QWidget* window) : QObject(window), window_(window)
{
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, &TEstimateCommand::Poll);
}

TEstimateCommand::~TEstimateCommand()
{
    // The worker keeps its job alive and stops at its next unit.
    if (job_)
        job_->cancel.store(true);
}

bool TEstimateCommand::Start(const std::string& folder, const std::vector<std::string>& names)
{
    if (job_ || names.empty())
        return false;
    auto job = std::make_shared<Job>();
    job->folder = folder;
    job->names = names;
    job_ = job;

    progress_ =
        new QProgressDialog(QStringLiteral("Estimating the saving of compressing ") + QString::number(names.size()) +
                                (names.size() == 1 ? QStringLiteral(" item...") : QStringLiteral(" items...")),
                            QStringLiteral("Cancel"), 0, 1000, window_);
    progress_->setObjectName(QStringLiteral("EstimateProgress"));
    progress_->setWindowTitle(QStringLiteral("Estimate"));
    progress_->setAttribute(Qt::WA_DeleteOnClose);
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(0);
    progress_->setValue(0);
    connect(progress_, &QProgressDialog::canceled, this, &TEstimateCommand::Cancel);
    progress_->show();
    timer_->start();

    QPointer<TEstimateCommand> self(this);
    std::thread([job, self] {
        RunJob(*job);
        // Back on the window's thread; nothing happens if the command is gone.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [job, self] {
                if (self)
                    self->Done(job);
            },
            Qt::QueuedConnection);
    }).detach();
    return true;
}

void TEstimateCommand::Cancel()
{
    if (!job_)
        return;
    job_->cancel.store(true);
    if (progress_)
        progress_->setLabelText(QStringLiteral("Cancelling..."));
}

void TEstimateCommand::Poll()
{
    if (!job_ || !progress_)
        return;
    // Relaxed loads are enough, as the counters only feed the bar and no other data is read on
    // their account.
    const std::uint64_t total = job_->progress.bytesToRead.load(std::memory_order_relaxed);
    const std::uint64_t read = job_->progress.bytesRead.load(std::memory_order_relaxed);
    // The bar counts in thousandths: 3000 of 4000 bytes read gives 750. A total of zero leaves it
    // where it is, and the cap holds it at 1000 if more is read than was announced.
    if (total > 0)
        progress_->setValue(static_cast<int>(std::min<std::uint64_t>(1000, read * 1000 / total)));
}

void TEstimateCommand::Done(std::shared_ptr<Job> job)
{
    if (job != job_)
        return;
    timer_->stop();
    job_.reset();
    if (progress_) {
        // The dialog emits canceled when closed; the job is over already.
        disconnect(progress_, nullptr, this, nullptr);
        progress_->close();
        progress_ = nullptr;
    }
    if (!job->error.empty()) {
        Q_EMIT Finished(QString::fromStdString(job->error));
        return;
    }
    if (job->result.cancelled) {
        Q_EMIT Finished(QStringLiteral("Estimate cancelled"));
        return;
    }
    auto* dialog = new TEstimateDialog(job->result, window_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    result_ = dialog;
    dialog->show();
    const auto& r = job->result;
    QString message = QStringLiteral("Estimated: ") + QString::fromStdString(FormatByteSize(0, r.totalEstimated)) +
                      QStringLiteral(" on disk, saving ") +
                      QString::fromStdString(SavingText(r.totalSize, r.totalEstimated));
    if (r.totalSkipped > 0)
        message +=
            QStringLiteral(" (") + QString::number(r.totalSkipped) + QStringLiteral(" entries could not be read)");
    Q_EMIT Finished(message);
}

TEstimateDialog* TEstimateCommand::ResultDialog() const noexcept
{
    // Null before the first result and again once the user has closed the dialog, which deletes
    // itself.
    return result_.data();
}
