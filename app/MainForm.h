#pragma once
// TMainForm: the one main window. It holds the current folder, starts and
// restarts the folder scan, turns the worker's records into list rows kept in
// order, and shows the running totals and the file-system text.
#include "forms/VoxForm.h"
#include "listview/ListViewEx.h"
#include "scan/RowOrder.h"
#include "scan/ScanThread.h"

#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class TAboutAction;
class THandoffEvent;

class QAction;
class QLabel;
class QMenu;
class QTimer;
class TIconTable;
class TListViewAction;
class TEstimateCommand;
class TWindowSink;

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
    // A hand-off from the worker (a batch of records, or its termination
    // event) arriving through the event loop.
    void WMNewItem(THandoffEvent& Message);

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

    // Replaceable for tests: the folder dialog (empty: cancelled) and the
    // opener of the help file.
    std::function<QString()> BrowseForFolder;
    std::function<void(const QUrl&)> OpenUrl;
    // Where the help file is looked for: beside the executable, then the
    // installed share folder.
    [[nodiscard]] QStringList HelpFileCandidates() const;

    QAction* ScanAction = nullptr;
    QAction* RefreshAction = nullptr;
    QAction* ListViewPrint = nullptr;
    QAction* FileExitAction = nullptr;
    QAction* ListViewCopy1 = nullptr;
    QAction* ReademFileAction = nullptr;
    TAboutAction* AboutAction1 = nullptr;
    QAction* CompressMenuItem = nullptr;
    QAction* DecompressMenuItem = nullptr;
    // Estimates the selected rows' saving; shown where compression is supported.
    QAction* EstimateMenuItem = nullptr;
    void EstimateMenuItemClick();
    [[nodiscard]] TEstimateCommand* Estimate() const noexcept { return estimate_; }

protected:
    void FormShow() override;
    void FormClose(bool& accept) override;
    void FormKeyDown(int key, Qt::KeyboardModifiers modifiers) override;
    bool event(QEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    enum class CursorState { Normal, Hourglass, AppStarting };
    void SetCursorState(CursorState state);
    void CreateMenus();
    void CreateListActions();
    void CreatePanel(QWidget* panel);
    std::unique_ptr<TListItem> MakeRow(std::unique_ptr<TNewItemData> item);
    void ClearRows();
    void StopScanForGood();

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
    TListViewAction* print_ = nullptr;
    TListViewAction* copy_ = nullptr;
    CursorState cursor_ = CursorState::Normal;
    std::shared_ptr<TWindowSink> sink_;
    std::shared_ptr<TIconTable> icons_;
    // What each row shows as its comparison reads it, the name as its exact
    // bytes (for RowName); a row's Data points at its entry.
    std::deque<TRowTexts> rowTexts_;
    TEstimateCommand* estimate_ = nullptr;
};
