#pragma once
// The window's "&ESTIMATE" command: estimates the selected rows on a worker
// thread behind a progress dialog that can be cancelled, then shows the
// result. The window never waits for the worker: the worker's end arrives as
// a queued call, and a worker still running when the command goes away is
// cancelled and finishes on its own.
#include "estimate/Estimator.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

class QProgressDialog;
class QTimer;
class TEstimateDialog;

class TEstimateCommand : public QObject {
    Q_OBJECT
public:
    // What the worker and the window share for one estimate.
    struct Job;

    explicit TEstimateCommand(QWidget* window);
    ~TEstimateCommand() override;

    // Starts estimating names (direct children of folder). One estimate at a
    // time: false while another runs.
    bool Start(const std::string& folder, const std::vector<std::string>& names);
    void Cancel();

    [[nodiscard]] bool Running() const noexcept { return static_cast<bool>(job_); }
    [[nodiscard]] QProgressDialog* Progress() const noexcept { return progress_; }
    [[nodiscard]] TEstimateDialog* ResultDialog() const noexcept;

Q_SIGNALS:
    // After the result dialog is shown, or the estimate was cancelled or failed
    // (message says what happened, for the status bar).
    void Finished(const QString& message);

private:
    void Poll();
    void Done(std::shared_ptr<Job> job);

    QWidget* window_;
    std::shared_ptr<Job> job_;
    QProgressDialog* progress_ = nullptr;
    QTimer* timer_ = nullptr;
    QPointer<TEstimateDialog> result_;
};
