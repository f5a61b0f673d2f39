#pragma once
// TMainForm: the one main window. It holds the current folder, starts and
// restarts the folder scan, turns the worker's records into list rows kept in
// order, and shows the running totals and the file-system text.
#include "app/ActiveScan.h"
#include "app/NameArena.h"
#include "compress/CompressJob.h"
#include "forms/VoxForm.h"
#include "listview/ListViewEx.h"
#include "report/RowBuilder.h"
#include "report/RowOrder.h"
#include "scan/ScanThread.h"

#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <deque>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TAboutAction;
class TCompressRunner;
class THandoffEvent;
class TScanHandoff;

namespace densora::shell {
class TZandor;
class DesktopLauncher;
} // namespace densora::shell

class QAction;
class QLabel;
class QLineEdit;
class QStringListModel;

class QMenu;
class QTimer;
class QToolButton;
class TIconTable;
class TListViewAction;
class TEstimateCommand;
class TWindowSink;
namespace densora::shell {
class TVoxBrowseForFolder;
class TVoxSystemImageList;
} // namespace densora::shell

// The list's comparison for the window's rows, answering for ascending order.
void ListCompare(TListViewEx* sender, const TListItem* item1, const TListItem* item2, long column, int& compare);

class TMainForm : public TVoxForm {
    Q_OBJECT
public:
    // firstArgument: the program's first command-line argument, if it had one.
    explicit TMainForm(std::optional<std::string> firstArgument, QWidget* parent = nullptr);
    ~TMainForm() override;

    // Stops any running scan, clears the list and starts a worker for Path.
    void StartScan(const std::string& Path);
    void ShowPathInfo(const std::string& Path);
    void UpdateStatus();
    void ThreadTerminated();
    void RefreshActionExecute();
    void ScanActionExecute();
    void ReademFileActionExecute();
    void ShowHelpFile();
    // One batch of records from the worker, in the worker's order.
    void AddItems(TNewItemBatch&& items);
    void AddItem(std::unique_ptr<TNewItemData> Item);
    // Rows received but not yet in the list (a large list takes them in
    // slices, also after the scan has ended).
    [[nodiscard]] bool RowsPending() const noexcept;
    // A hand-off from the worker (a batch of records, or its termination
    // event) arriving through the event loop.
    void WMNewItem(THandoffEvent& Message);

    // The shell commands of the list: its context menu (the shell's entries
    // with PopupMenu merged in) for the selection or, with nothing selected,
    // for the folder itself; opening a row (a folder in a second instance of
    // this program); compressing or decompressing the selected rows (the
    // sender's data: 1 compresses, -1 decompresses).
    void ListContextPopup(QWidget* Sender, const QPoint& MousePos, bool& Handled);
    void ListDblClick();
    // Starts the job on a worker and returns at once; the rows follow as
    // each is done (CompressRowDone), the report after its end
    // (CompressFinished). While a job runs, a second one, F5 and Open
    // Folder wait for it.
    void DecompressMenuItemClick(QAction* Sender);
    // Asks the running compress or decompress to stop after the file in
    // hand (Esc, StopAction).
    void StopActionExecute();
    [[nodiscard]] bool CompressRunning() const noexcept;
    [[nodiscard]] TCompressRunner* CompressRunner() const noexcept { return runner_; }
    // Replaceable for tests: what starts programs and opens files, the beep
    // of a refused compression, and the message box of an error.
    std::shared_ptr<densora::shell::DesktopLauncher> Launcher;
    std::function<void()> Beep;
    std::function<void(const QString&)> ShowError;
    // What a compress or decompress run could not do: Text names the count
    // and the first entries, Details every path with its reason. The window
    // shows them in a message box that does not hold up the event loop.
    std::function<void(const QString& Text, const QString& Details)> ShowRefusals;
    [[nodiscard]] densora::shell::TZandor* Zandor() const noexcept { return zandor_; }
    // How sizes on disk are measured by the scans and the compress command;
    // the program's entry sets it from the environment before the first scan.
    TMeasureOptions MeasureOptions;

    // The exact bytes of a row's name (its caption may show a replacement
    // character where the name does not decode).
    [[nodiscard]] static std::string RowName(const TListItem* item);

    [[nodiscard]] const std::string& Folder() const noexcept { return folder_; }
    [[nodiscard]] TListViewEx* List() const noexcept { return list_; }
    [[nodiscard]] QLabel* PathLabel() const noexcept { return pathLabel_; }
    [[nodiscard]] QLabel* SizeLabel() const noexcept { return sizeLabel_; }
    [[nodiscard]] QLabel* CompressedLabel() const noexcept { return compressedLabel_; }
    [[nodiscard]] QLabel* RatioLabel() const noexcept { return ratioLabel_; }
    [[nodiscard]] QLabel* StatusPanel() const noexcept { return statusPanel_; }
    [[nodiscard]] QTimer* UpdateStatusTimer() const noexcept { return updateStatusTimer_; }
    [[nodiscard]] QMenu* PopupMenu() const noexcept { return popupMenu_; }
    [[nodiscard]] TWindowSink& Sink() const noexcept { return *sink_; }
    // The long hint of the menu entry or control under the mouse, if any.
    [[nodiscard]] const QString& CurrentHint() const noexcept { return hint_; }

    // Replaceable for tests: the folder dialog (empty: cancelled; unset, the
    // default: BrowseForFolderDlg runs) and the opener of the help file
    // (unset, the default: the desktop's handler through Launcher).
    std::function<QString()> BrowseForFolder;
    std::function<void(const QUrl&)> OpenUrl;
    // A message that need not hold up the window (the help file missing or
    // not opened): a box that does not block the event loop.
    std::function<void(const QString&)> ShowNotice;
    // Where the help file is looked for: beside the executable, then the
    // installed share folder; a test may name others.
    [[nodiscard]] QStringList HelpFileCandidates() const;
    void SetHelpFileCandidates(QStringList candidates);

    // Moving between folders in this window: the parent folder, and back and
    // forward through the folders it has shown.
    QAction* UpAction = nullptr;
    QAction* BackAction = nullptr;
    QAction* ForwardAction = nullptr;
    void UpActionExecute();
    void BackActionExecute();
    void ForwardActionExecute();
    // The folders this window has shown, oldest first, and where it stands.
    [[nodiscard]] const std::vector<std::string>& History() const noexcept { return history_; }
    [[nodiscard]] std::size_t HistoryIndex() const noexcept { return historyAt_; }
    // The editor that takes the place of the path's text (a click on it, or
    // Ctrl+L): Enter scans the folder typed, once a worker has found it to
    // be a folder the window may read; a bad path is said and changes nothing.
    [[nodiscard]] QLineEdit* PathEdit() const noexcept { return pathEdit_; }
    void BeginPathEdit();
    void EndPathEdit();
    void CommitPathEdit();
    // Where a second instance for a subfolder is asked to place its window:
    // offset from this one, so that it does not hide it.
    [[nodiscard]] QPoint SecondWindowPlace() const;
    // The place a first instance asked for ("--window-at=X,Y"), if any.
    [[nodiscard]] static std::optional<QPoint> PlaceFromArguments(const QStringList& arguments);

    QAction* ScanAction = nullptr;
    QAction* RefreshAction = nullptr;
    QAction* ListViewPrint = nullptr;
    QAction* FileExitAction = nullptr;
    QAction* ListViewCopy1 = nullptr;
    QAction* ReademFileAction = nullptr;
    TAboutAction* AboutAction1 = nullptr;
    QAction* CompressMenuItem = nullptr;
    QAction* DecompressMenuItem = nullptr;
    // "Compress &with": compressing with a chosen algorithm and level;
    // offered where the file system has more than one.
    QMenu* CompressWithMenu = nullptr;
    // Stops a running compress or decompress; shown while one runs.
    QAction* StopAction = nullptr;
    densora::shell::TVoxBrowseForFolder* BrowseForFolderDlg = nullptr;
    densora::shell::TVoxSystemImageList* SystemImageList = nullptr;
    // Estimates the selected rows' saving; shown where compression is supported.
    QAction* EstimateMenuItem = nullptr;
    void EstimateMenuItemClick();
    [[nodiscard]] TEstimateCommand* Estimate() const noexcept { return estimate_; }

Q_SIGNALS:
    // A selected row's path is done and the row (and the totals) show its
    // new figures; index: its place among the job's rows.
    void CompressRowDone(int index);
    // The compress or decompress job has ended and its report is out.
    void CompressFinished();

protected:
    void FormShow() override;
    void FormClose(bool& accept) override;
    void FormKeyDown(int key, Qt::KeyboardModifiers modifiers) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    enum class CursorState {
        Normal,
        Hourglass,
        AppStarting
    };
    void SetCursorState(CursorState state);
    void CreateMenus();
    void CreateListActions();
    void CreatePanel(QWidget* panel);
    void FitFigureColumns();
    std::unique_ptr<TListItem> MakeRow(std::unique_ptr<TNewItemData> item);
    void ClearRows();
    // After a scan: the rows inside which something could not be read.
    void MarkUnreadRows(const std::vector<TScanGaps::Named>& named);
    void StopScanForGood();
    void CreateShellCommands();
    // Runs a shell command; an error it raises goes to ShowError.
    void Guarded(const std::function<void()>& command);
    // After a compress or decompress run: the count of refused entries in
    // the status panel (kept there until the next run or scan) and the list
    // of them through ShowRefusals.
    void ReportRefusals(bool decompress, const densora::platform::CompressionResult& result,
                        const QStringList& passedOver, const QString& stopped, const QStringList& notTried);
    // The compress job of the selected rows, with these options.
    void StartCompressJob(const densora::platform::CompressionOptions& options);
    void CompressPathDone(const densora::compress::PathOutcome& outcome);
    void CompressJobFinished(const densora::compress::JobResult& result, const std::vector<std::size_t>& links);
    void ShowJobStatus();
    void UpdateJobActions();
    void ShowTotals();
    // A named path of the job as its row's name (the folder taken off).
    [[nodiscard]] std::string JobRowName(const std::string& path) const;

    std::optional<std::string> firstArgument_;
    std::string folder_;
    TListViewEx* list_ = nullptr;
    QLabel* pathLabel_ = nullptr;
    QLabel* sizeLabel_ = nullptr;
    QLabel* compressedLabel_ = nullptr;
    QLabel* ratioLabel_ = nullptr;
    QLabel* statusPanel_ = nullptr;
    QTimer* updateStatusTimer_ = nullptr;
    QMenu* popupMenu_ = nullptr;
    QString hint_;
    // What the last finished scan could not measure, for the status text.
    std::int64_t lastUnreadable_ = 0;
    // The read-all capability could be raised at start.
    bool readsEverything_ = false;
    std::int64_t lastUnmeasured_ = 0;
    std::int64_t lastEstimated_ = 0;
    std::uint32_t lastEstimateReasons_ = 0;
    std::int64_t lastUnsettled_ = 0;
    std::int64_t lastUnshown_ = 0; // rows of the last scan the list could not take
    TListViewAction* print_ = nullptr;
    TListViewAction* copy_ = nullptr;
    CursorState cursor_ = CursorState::Normal;
    std::shared_ptr<TWindowSink> sink_;
    std::shared_ptr<TIconTable> icons_;
    // The exact name bytes of every row of the list; cleared with the list.
    TNameArena names_;
    // Rows made from received records but not yet in the list: while the
    // list is large they gather and go in by slices, each holding the
    // window's thread only briefly.
    void FlushRows();
    std::deque<std::unique_ptr<TListItem>> pendingRows_;
    QTimer* flushTimer_ = nullptr;
    std::size_t sliceRows_ = 4096;
    // Workers told to stop, still running out; waited for only at closing.
    std::vector<std::shared_ptr<TScan>> retired_;
    // The last scan's volume, as its worker read it.
    densora::platform::VolumeInfo volume_;
    bool volumeKnown_ = false;
    densora::shell::TZandor* zandor_ = nullptr;
    // How the last compress or decompress run ended when it did not simply
    // succeed (refusals, a stop, the switch's notes); shown in place of the
    // file-system text while no scan runs.
    QString refusalNote_;
    // The totals shown, kept as numbers so that they follow the rows a
    // compress measures again.
    std::int64_t totalSize_ = 0;
    std::int64_t totalOnDisk_ = 0;
    TCompressRunner* runner_ = nullptr;
    QToolButton* stopButton_ = nullptr;
    QTimer* jobTimer_ = nullptr;
    // The running job's rows by path index, and their sizes as the scan saw them.
    std::vector<TListItem*> jobRows_;
    std::vector<std::int64_t> jobKnown_;
    bool jobDecompress_ = false;
    // Rows changed by the job not yet put back in order (large lists are
    // sorted once at the end, or before rows of a scan go in).
    bool resortPending_ = false;
    bool closeAfterJob_ = false;
    // A folder to scan once the job has ended (a rename or trash from the
    // context menu while it ran).
    std::optional<std::string> pendingRescan_;
    TEstimateCommand* estimate_ = nullptr;
    QStringList helpCandidates_;
    void UpdateNavActions();
    // The result of the worker's look at a typed path; generation: which
    // commit it answers (an older answer is dropped).
    void PathChecked(unsigned generation, const std::string& path, const QString& problem);
    std::vector<std::string> history_;
    std::size_t historyAt_ = 0;
    bool movingInHistory_ = false;
    QLineEdit* pathEdit_ = nullptr;
    // The folders offered to complete the typed path, listed by a worker
    // for the folder typed so far.
    void ListCompletions(const QString& typed);
    QStringListModel* completions_ = nullptr;
    QString completionFolder_;
    unsigned pathCheck_ = 0;
};
