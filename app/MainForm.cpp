#include "app/MainForm.h"

#include "forms/AboutBox.h"

#include "app/CompressRunner.h"
#include "app/ElidingLabel.h"
#include "app/EstimateCommand.h"
#include "app/IconTable.h"
#include "app/ScanHandoff.h"
#include "app/ScanRow.h"
#include "listview/BarDelegate.h"
#include "listview/ListViewActions.h"
#include "platform/Compression.h"
#include "platform/FileSystem.h"
#include "report/CompressStatusText.h"
#include "report/RowOrder.h"
#include "shell/DesktopActions.h"
#include "shell/DesktopLauncher.h"
#include "shell/qt/MenuItems.h"
#include "shell/qt/SystemImageList.h"
#include "shell/qt/VoxDialogs.h"
#include "shell/qt/Zandor.h"
#include "voxutils/VoxUtils.h"
#include "voxutils/text/SizeText.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QCompleter>
#include <QContextMenuEvent>
#include <QDir>
#include <QStringListModel>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPointer>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMenuBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <unordered_map>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace {

const QString kTitle = QStringLiteral("Densora");
// Below this many rows a batch goes into the list at once.
constexpr std::size_t kDirectRows = 20000;
// How long rows of a large list may gather before they go in.
constexpr int kFlushDelayMs = 150;
// About the longest one slice of rows going into a large list may hold the
// window's thread, and the fewest rows a slice takes.
constexpr std::chrono::milliseconds kSliceBudget{15};
constexpr std::size_t kMinSliceRows = 256;

using densora::report::kRowCompressed;
using densora::report::kRowFolder;
using densora::report::kRowSmallerOnDisk;

QString FromBytes(const std::string& s)
{
    return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}

// The desktop's UI font at the designed height of 11 pixels.
QFont DesignedFont(bool bold = false)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(11);
    font.setBold(bold);
    return font;
}

// A hint "short|long": the tooltip gets the short part, the status bar the long.
void SetHint(QAction* action, const QString& hint)
{
    const qsizetype bar = hint.indexOf(QLatin1Char('|'));
    action->setToolTip(bar >= 0 ? hint.left(bar) : hint);
    action->setStatusTip(bar >= 0 ? hint.mid(bar + 1) : hint);
}

// A menu entry's picture: the desktop theme's icon, else the style's own.
void SetPicture(QAction* action, const char* themeName, QStyle::StandardPixmap fallback)
{
    action->setIcon(QIcon::fromTheme(QLatin1String(themeName), QApplication::style()->standardIcon(fallback)));
    action->setIconVisibleInMenu(true);
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

// The texts a comparison reads, from what the row shows; only a comparison
// of a row that is not the window's own comes here.
const TRowTexts& TextsOf(const TListItem* item, long column, TRowTexts& scratch)
{
    const int state = item->StateIndex();
    scratch.IsFolder = state >= 0 && (state & kRowFolder) != 0;
    switch (column) {
    case 0:
        scratch.Caption = TMainForm::RowName(item);
        break;
    case 1:
        scratch.SizeText = item->Text(1).toStdString();
        break;
    case 2:
        scratch.OnDiskText = item->Text(2).toStdString();
        break;
    case 3:
        scratch.RatioText = item->Text(3).toStdString();
        break;
    default:
        break;
    }
    return scratch;
}

} // namespace

void ListCompare(TListViewEx* /*sender*/, const TListItem* item1, const TListItem* item2, long column, int& compare)
{
    compare = 0;
    if (!item1 || !item2)
        return;
    const TScanRow* x = AsScanRow(item1);
    const TScanRow* y = AsScanRow(item2);
    if (x && y && column >= 1 && column <= 3) {
        // The window's own rows: the numbers were read from the texts when
        // the rows were made; the same answer as ListCompareRows gives.
        const int c = static_cast<int>(column);
        compare = densora::report::CompareColumnKeys(x->Key(c), y->Key(c), c);
        return;
    }
    if (x && y && column == 0) {
        // As ListCompareRows orders names: files first, then the exact bytes.
        compare = x->IsFolder() != y->IsFolder() ? (x->IsFolder() ? 1 : -1)
                                                 : CompareCaptions(std::string(x->Name()), std::string(y->Name()));
        return;
    }
    TRowTexts a, b;
    compare = ListCompareRows(TextsOf(item1, column, a), TextsOf(item2, column, b), static_cast<int>(column));
}

// ---------------------------------------------------------------------------

TMainForm::TMainForm(std::optional<std::string> firstArgument, QWidget* parent)
    : TVoxForm(parent), firstArgument_(std::move(firstArgument))
{
    setObjectName(QStringLiteral("MainForm"));
    setWindowTitle(kTitle);
    setFont(DesignedFont());
    resize(418, 479);
    // A second instance, opened for a subfolder, where the first asked.
    if (const std::optional<QPoint> at = PlaceFromArguments(QCoreApplication::arguments()))
        move(*at);

    icons_ = TIconTable::Instance();
    sink_ = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) { AddItems(std::move(items)); });
    flushTimer_ = new QTimer(this);
    flushTimer_->setSingleShot(true);
    connect(flushTimer_, &QTimer::timeout, this, &TMainForm::FlushRows);

    BrowseForFolderDlg = new densora::shell::TVoxBrowseForFolder(this);
    BrowseForFolderDlg->setObjectName(QStringLiteral("BrowseForFolderDlg"));
    BrowseForFolderDlg->SetOptions({densora::shell::bfNewDialogStyle, densora::shell::bfFileSystemOnly});
    BrowseForFolderDlg->SetTitle("Please select a folder for which the compression rate should be calculated.");
    // Shared and small: the scan's icon numbers index it directly.
    SystemImageList = new densora::shell::TVoxSystemImageList(icons_, this);
    SystemImageList->setObjectName(QStringLiteral("SystemImageList"));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* panel = new QWidget(central);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(49);
    CreatePanel(panel);
    layout->addWidget(panel);

    list_ = new TListViewEx(central);
    list_->setObjectName(QStringLiteral("List"));
    list_->AddColumn(QStringLiteral("Name"), 170, Qt::AlignLeft);
    list_->AddColumn(QStringLiteral("Size"), 70, Qt::AlignRight);
    list_->AddColumn(QStringLiteral("Compresed"), 70, Qt::AlignRight);
    list_->AddColumn(QStringLiteral("Ratio"), 40, Qt::AlignRight);
    list_->SetSortDirection(sdDescending);
    list_->SetSortColumn(1);
    list_->SetUseExplorerFontSettings(false);
    FitFigureColumns();
    list_->OnCompare = ListCompare;
    // The saving at a glance, on screen only.
    list_->setItemDelegateForColumn(3, new TBarDelegate(list_));
    // A comparison that fails leaves the rows in their order; the user is
    // told, after the sort (or the rows' arrival) has returned.
    connect(list_, &TListViewEx::SortFailed, this, [this](const QString& why) {
        QMetaObject::invokeMethod(
            this,
            [this, why] {
                if (ShowError)
                    ShowError(QStringLiteral("The list could not be sorted: ") + why +
                              QStringLiteral(". The rows keep the order they had."));
            },
            Qt::QueuedConnection);
    });
    list_->SetSmallImages(SystemImageList->ImageSource());
    list_->Loaded();
    layout->addWidget(list_, 1);
    setCentralWidget(central);

    // Notes longer than the window is wide are cut with "..." and told whole
    // in the tooltip, rather than pushing the window wider or losing the end.
    statusPanel_ = new TElidingLabel(this);
    statusPanel_->setObjectName(QStringLiteral("StatusPanel0"));
    statusPanel_->setTextFormat(Qt::PlainText);
    statusBar()->setSizeGripEnabled(true);
    statusBar()->setFixedHeight(19);
    statusBar()->addWidget(statusPanel_, 1);

    CreateMenus();
    CreateShellCommands();
    // Beside the job's progress, while one runs: the menu bar keeps its
    // entries as they were, and the stop is one click away.
    stopButton_ = new QToolButton(this);
    stopButton_->setObjectName(QStringLiteral("StopButton"));
    stopButton_->setText(QStringLiteral("Stop"));
    stopButton_->setIcon(StopAction->icon());
    stopButton_->setToolTip(QStringLiteral("Stops the running compress or decompress after the file in hand (Esc)"));
    connect(stopButton_, &QToolButton::clicked, this, &TMainForm::StopActionExecute);
    stopButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    stopButton_->setAutoRaise(true);
    stopButton_->setFixedHeight(17);
    statusBar()->addPermanentWidget(stopButton_);

    updateStatusTimer_ = new QTimer(this);
    updateStatusTimer_->setInterval(1000);
    connect(updateStatusTimer_, &QTimer::timeout, this, &TMainForm::UpdateStatus);
    updateStatusTimer_->start();

    runner_ = new TCompressRunner(this);
    connect(runner_, &TCompressRunner::PathDone, this, &TMainForm::CompressPathDone);
    connect(runner_, &TCompressRunner::Finished, this, &TMainForm::CompressJobFinished);
    // The job's progress is told more often than the scan's path: a quarter
    // of a second is what a moving figure needs.
    jobTimer_ = new QTimer(this);
    jobTimer_->setInterval(250);
    connect(jobTimer_, &QTimer::timeout, this, &TMainForm::ShowJobStatus);
    UpdateJobActions();
}

// The designed widths suit the designed font at its designed size; a desktop
// font that draws wider would cut the figures ("-15..." for "-155 %"), so a
// column takes at least the width of the widest text it is expected to show.
void TMainForm::FitFigureColumns()
{
    const QFontMetrics metrics(list_->font());
    // The view's own padding of a cell on either side, and a pixel of air.
    const int padding = 2 * (list_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list_) + 1) + 2;
    int sizeWidth = 0;
    // The widest size texts are just below each unit's next step.
    for (std::int64_t unit = 1024; unit > 0 && unit <= (std::int64_t{1} << 50); unit *= 1024)
        for (std::int64_t size : {unit * 1023 - 1, unit * 999, unit * 1000 - 1}) {
            const densora::report::ColumnTexts texts = densora::report::ColumnTextsOf(size, size);
            sizeWidth = std::max(sizeWidth, metrics.horizontalAdvance(QString::fromStdString(texts.size)));
        }
    int ratioWidth = 0;
    // Small files and folders take a few blocks for a few bytes: their
    // savings run to five figures below zero.
    for (const char* text : {"-155 %", "100 %", "-99999 %"})
        ratioWidth = std::max(ratioWidth, metrics.horizontalAdvance(QString::fromLatin1(text)));
    for (int column : {1, 2})
        list_->SetColumnWidth(column, std::max(list_->Column(column).Width, sizeWidth + padding));
    list_->SetColumnWidth(3, std::max(list_->Column(3).Width, ratioWidth + padding));
}

TMainForm::~TMainForm()
{
    // Before anything it reports to goes.
    delete runner_;
    runner_ = nullptr;
    StopScanForGood();
    SetCursorState(CursorState::Normal);
}

void TMainForm::CreatePanel(QWidget* panel)
{
    auto label = [panel](const QString& name, const QString& text, int x, int y, bool bold) {
        auto* l = new QLabel(panel);
        // Paths are outside text: shown as written, never read as markup.
        l->setTextFormat(Qt::PlainText);
        l->setText(text);
        l->setObjectName(name);
        l->setFont(DesignedFont(bold));
        l->move(x, y);
        l->adjustSize();
        return l;
    };
    // The designed positions suit the designed font; with a wider desktop
    // font a value moves right just enough to clear its caption.
    auto value = [&label](const QString& name, QLabel* caption, int x, int y) {
        return label(name, QString(), std::max(x, caption->geometry().right() + 5), y, false);
    };
    pathLabel_ =
        value(QStringLiteral("PathLabel"), label(QStringLiteral("Label1"), QStringLiteral("Path:"), 8, 7, true), 40, 7);
    sizeLabel_ = value(QStringLiteral("SizeLabel"),
                       label(QStringLiteral("Label2"), QStringLiteral("Size:"), 8, 27, true), 40, 27);
    compressedLabel_ = value(QStringLiteral("CompressedLabel"),
                             label(QStringLiteral("Label4"), QStringLiteral("Compressed:"), 117, 27, true), 193, 27);
    ratioLabel_ = value(QStringLiteral("RatioLabel"),
                        label(QStringLiteral("Label5"), QStringLiteral("Ratio:"), 275, 27, true), 315, 27);

    // In place of the path's text while the user types a folder. The
    // completion lists the folder being typed in on a worker: a model that
    // looked at each typed name itself would stat it on this thread, and a
    // dead network mount would hang the window.
    pathEdit_ = new QLineEdit(panel);
    pathEdit_->setObjectName(QStringLiteral("PathEdit"));
    pathEdit_->setFont(DesignedFont());
    pathEdit_->hide();
    completions_ = new QStringListModel(pathEdit_);
    auto* completer = new QCompleter(completions_, pathEdit_);
    completer->setObjectName(QStringLiteral("PathCompleter"));
    completer->setCompletionMode(QCompleter::PopupCompletion);
    pathEdit_->setCompleter(completer);
    connect(pathEdit_, &QLineEdit::textEdited, this, &TMainForm::ListCompletions);
    connect(pathEdit_, &QLineEdit::returnPressed, this, &TMainForm::CommitPathEdit);
    pathLabel_->setToolTip(QStringLiteral("Click (or Ctrl+L) to type a folder"));
    pathLabel_->setCursor(Qt::IBeamCursor);
    pathLabel_->installEventFilter(this);
    pathEdit_->installEventFilter(this);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == pathLabel_ && event->type() == QEvent::MouseButtonPress) {
        BeginPathEdit();
        return true;
    }
    // Leaving the editor without Enter leaves the folder as it was.
    if (watched == pathEdit_ && event->type() == QEvent::FocusOut) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
            QTimer::singleShot(0, this, [this] {
                if (!pathEdit_->hasFocus() && pathEdit_->isVisible())
                    EndPathEdit();
            });
    }
    return TVoxForm::eventFilter(watched, event);
}

void TMainForm::ListCompletions(const QString& typed)
{
    const qsizetype slash = typed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return;
    const QString folder = typed.left(slash + 1);
    if (folder == completionFolder_)
        return;
    completionFolder_ = folder;
    const QByteArray bytes = folder.toLocal8Bit();
    const std::string path(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    QPointer<TMainForm> self(this);
    std::thread([self, folder, path] {
        QStringList names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* e = ::readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                bool isFolder = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                    struct stat st {};
                    isFolder = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
                }
                if (isFolder)
                    names << folder + QString::fromLocal8Bit(e->d_name) + QLatin1Char('/');
            }
            ::closedir(dir);
        }
        // A folder that cannot be listed offers nothing to complete; Enter
        // on it still says why.
        names.sort();
        QMetaObject::invokeMethod(
            qApp,
            [self, folder, names] {
                if (!self || self->completionFolder_ != folder || !self->pathEdit_->isVisible())
                    return;
                self->completions_->setStringList(names);
                if (self->pathEdit_->hasFocus())
                    self->pathEdit_->completer()->complete();
            },
            Qt::QueuedConnection);
    }).detach();
}

void TMainForm::BeginPathEdit()
{
    if (CompressRunning())
        return;
    const int left = pathLabel_->x() - 3;
    pathEdit_->setGeometry(left, pathLabel_->y() - 3, std::max(120, pathEdit_->parentWidget()->width() - left - 6),
                           pathLabel_->height() + 6);
    if (!pathEdit_->isVisible()) {
        pathEdit_->setText(FromBytes(folder_));
        completionFolder_.clear();
    }
    pathLabel_->hide();
    pathEdit_->show();
    pathEdit_->raise();
    pathEdit_->setFocus(Qt::ShortcutFocusReason);
    pathEdit_->selectAll();
}

void TMainForm::EndPathEdit()
{
    ++pathCheck_; // an answer still on its way is no longer wanted
    const bool hadFocus = pathEdit_->hasFocus();
    pathEdit_->hide();
    pathLabel_->show();
    if (hadFocus)
        list_->setFocus();
}

void TMainForm::CommitPathEdit()
{
    if (CompressRunning())
        return;
    QString typed = pathEdit_->text().trimmed();
    if (typed.startsWith(QLatin1Char('~')))
        typed = QDir::homePath() + typed.mid(1);
    if (typed.isEmpty()) {
        if (ShowNotice)
            ShowNotice(QStringLiteral("Type the path of a folder."));
        return;
    }
    const QByteArray bytes = typed.toLocal8Bit();
    std::string path(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    if (!path.starts_with('/'))
        path = folder_ + path;
    // The look at the path may hang on a dead network mount: a worker takes
    // it, and the answer comes back through the event loop.
    const unsigned generation = ++pathCheck_;
    QPointer<TMainForm> self(this);
    std::thread([self, generation, path] {
        QString problem;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int error = errno;
            problem = error == ENOENT
                          ? QStringLiteral("There is no folder %1.")
                          : QStringLiteral("%1 cannot be reached: ") + QString::fromLocal8Bit(std::strerror(error));
        } else if (!S_ISDIR(st.st_mode)) {
            problem = QStringLiteral("%1 is not a folder.");
        } else if (DIR* dir = ::opendir(path.c_str())) {
            ::closedir(dir);
        } else {
            problem = QStringLiteral("The folder %1 cannot be read: ") + QString::fromLocal8Bit(std::strerror(errno));
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, generation, path, problem] {
                if (self)
                    self->PathChecked(generation, path, problem);
            },
            Qt::QueuedConnection);
    }).detach();
}

void TMainForm::PathChecked(unsigned generation, const std::string& path, const QString& problem)
{
    if (generation != pathCheck_ || !pathEdit_->isVisible())
        return;
    if (!problem.isEmpty()) {
        // The editor keeps what was typed, to be put right.
        if (ShowNotice)
            ShowNotice(problem.arg(FromBytes(path)));
        return;
    }
    if (CompressRunning())
        return;
    EndPathEdit();
    StartScan(path);
}

void TMainForm::UpActionExecute()
{
    if (CompressRunning() || folder_.empty() || folder_ == "/")
        return;
    std::string path = folder_.substr(0, folder_.size() - 1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    StartScan(slash == 0 ? std::string("/") : path.substr(0, slash));
}

void TMainForm::BackActionExecute()
{
    if (CompressRunning() || historyAt_ == 0 || history_.empty())
        return;
    movingInHistory_ = true;
    --historyAt_;
    StartScan(history_[historyAt_]);
    movingInHistory_ = false;
}

void TMainForm::ForwardActionExecute()
{
    if (CompressRunning() || historyAt_ + 1 >= history_.size())
        return;
    movingInHistory_ = true;
    ++historyAt_;
    StartScan(history_[historyAt_]);
    movingInHistory_ = false;
}

void TMainForm::UpdateNavActions()
{
    const bool running = CompressRunning();
    if (UpAction)
        UpAction->setEnabled(!running && !folder_.empty() && folder_ != "/");
    if (BackAction)
        BackAction->setEnabled(!running && historyAt_ > 0);
    if (ForwardAction)
        ForwardAction->setEnabled(!running && historyAt_ + 1 < history_.size());
    if (running && pathEdit_ && pathEdit_->isVisible())
        EndPathEdit();
}

QPoint TMainForm::SecondWindowPlace() const
{
    constexpr int kOffset = 32;
    return pos() + QPoint(kOffset, kOffset);
}

std::optional<QPoint> TMainForm::PlaceFromArguments(const QStringList& arguments)
{
    static const QString kOption = QStringLiteral("--window-at=");
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(kOption))
            continue;
        const QStringList xy = arguments[i].mid(kOption.size()).split(QLatin1Char(','));
        bool okX = false;
        bool okY = false;
        const int x = xy.size() == 2 ? xy[0].toInt(&okX) : 0;
        const int y = xy.size() == 2 ? xy[1].toInt(&okY) : 0;
        if (okX && okY)
            return QPoint(x, y);
    }
    return std::nullopt;
}

void TMainForm::CreateMenus()
{
    menuBar()->setFont(DesignedFont());

    ScanAction = new QAction(QStringLiteral("&Open Folder..."), this);
    ScanAction->setObjectName(QStringLiteral("ScanAction"));
    SetHint(ScanAction, QStringLiteral("Select Folder for which the compression ratio should be calculated."));
    connect(ScanAction, &QAction::triggered, this, &TMainForm::ScanActionExecute);

    RefreshAction = new QAction(QStringLiteral("&Refresh          F5"), this);
    RefreshAction->setObjectName(QStringLiteral("RefreshAction"));
    SetHint(RefreshAction, QStringLiteral("Refresh data of current folder"));
    connect(RefreshAction, &QAction::triggered, this, &TMainForm::RefreshActionExecute);

    StopAction = new QAction(QStringLiteral("&Stop\tEsc"), this);
    StopAction->setObjectName(QStringLiteral("StopAction"));
    SetHint(StopAction, QStringLiteral("Stop|Stops the running compress or decompress after the file in hand"));
    // A plain connection: the copy in the context menu reaches it through
    // its original.
    connect(StopAction, &QAction::triggered, this, &TMainForm::StopActionExecute);

    FileExitAction = new QAction(QStringLiteral("E&xit                 Alt+F4"), this);
    FileExitAction->setObjectName(QStringLiteral("FileExitAction"));
    SetHint(FileExitAction, QStringLiteral("Exit|Quits the application"));
    connect(FileExitAction, &QAction::triggered, this, &QWidget::close);

    ReademFileAction = new QAction(QStringLiteral("&Contents        F1"), this);
    ReademFileAction->setObjectName(QStringLiteral("ReademFileAction"));
    SetHint(ReademFileAction, QStringLiteral("Opens the Help file"));
    connect(ReademFileAction, &QAction::triggered, this, &TMainForm::ReademFileActionExecute);

    UpAction = new QAction(QStringLiteral("&Up\tAlt+Up"), this);
    UpAction->setObjectName(QStringLiteral("UpAction"));
    SetHint(UpAction, QStringLiteral("Up|Scan the folder that holds this one (Alt+Up, Backspace)"));
    connect(UpAction, &QAction::triggered, this, &TMainForm::UpActionExecute);
    BackAction = new QAction(QStringLiteral("&Back\tAlt+Left"), this);
    BackAction->setObjectName(QStringLiteral("BackAction"));
    SetHint(BackAction, QStringLiteral("Back|Scan the folder this window showed before"));
    connect(BackAction, &QAction::triggered, this, &TMainForm::BackActionExecute);
    ForwardAction = new QAction(QStringLiteral("&Forward\tAlt+Right"), this);
    ForwardAction->setObjectName(QStringLiteral("ForwardAction"));
    SetHint(ForwardAction, QStringLiteral("Forward|Scan the folder this window went back from"));
    connect(ForwardAction, &QAction::triggered, this, &TMainForm::ForwardActionExecute);

    CreateListActions();

    SetPicture(UpAction, "go-up", QStyle::SP_FileDialogToParent);
    SetPicture(BackAction, "go-previous", QStyle::SP_ArrowBack);
    SetPicture(ForwardAction, "go-next", QStyle::SP_ArrowForward);
    SetPicture(ScanAction, "document-open", QStyle::SP_DirOpenIcon);
    SetPicture(RefreshAction, "view-refresh", QStyle::SP_BrowserReload);
    SetPicture(StopAction, "process-stop", QStyle::SP_BrowserStop);
    SetPicture(ListViewPrint, "document-print", QStyle::SP_FileDialogDetailedView);
    SetPicture(FileExitAction, "application-exit", QStyle::SP_DialogCloseButton);
    SetPicture(ListViewCopy1, "edit-copy", QStyle::SP_FileDialogContentsView);
    SetPicture(ReademFileAction, "help-contents", QStyle::SP_DialogHelpButton);
    SetPicture(AboutAction1, "help-about", QStyle::SP_MessageBoxInformation);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(ScanAction);
    file->addAction(RefreshAction);
    file->addSeparator();
    file->addAction(ListViewPrint);
    file->addSeparator();
    file->addAction(FileExitAction);
    QMenu* edit = menuBar()->addMenu(QStringLiteral("&Edit"));
    edit->addAction(ListViewCopy1);
    QMenu* go = menuBar()->addMenu(QStringLiteral("&Go"));
    go->addAction(UpAction);
    go->addAction(BackAction);
    go->addAction(ForwardAction);
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(ReademFileAction);
    help->addSeparator();
    help->addAction(AboutAction1);
    // The list actions look for their target when their menu opens.
    connect(file, &QMenu::aboutToShow, print_, &TListViewAction::UpdateFromFocus);
    connect(edit, &QMenu::aboutToShow, copy_, &TListViewAction::UpdateFromFocus);
    for (QMenu* menu : {file, edit, go, help}) {
        menu->setFont(DesignedFont());
        menu->setToolTipsVisible(false);
    }

    // Merged into the shell's context menu of the list, never shown by itself.
    popupMenu_ = new QMenu(this);
    popupMenu_->setObjectName(QStringLiteral("PopupMenu"));
    CompressMenuItem = popupMenu_->addAction(QStringLiteral("&COMPRESS"));
    CompressMenuItem->setObjectName(QStringLiteral("CompressMenuItem"));
    CompressMenuItem->setData(1);
    SetHint(CompressMenuItem, QStringLiteral("Compress selected items"));
    CompressWithMenu = popupMenu_->addMenu(QStringLiteral("Compress &with"));
    CompressWithMenu->setObjectName(QStringLiteral("CompressWithMenu"));
    CompressWithMenu->menuAction()->setObjectName(QStringLiteral("CompressWithMenuItem"));
    SetHint(CompressWithMenu->menuAction(),
            QStringLiteral("Compress selected items with a chosen algorithm and level"));
    CompressWithMenu->menuAction()->setVisible(false);
    {
        using densora::platform::CompressionAlgorithm;
        struct Choice {
            const char* caption;
            CompressionAlgorithm algorithm;
            int level;
            const char* hint;
        };
        static constexpr Choice kChoices[] = {
            {"zstd &fast (1)", CompressionAlgorithm::Zstd, 1,
             "Compress selected items with zstd at level 1: fast, a little less saving"},
            {"&zstd (3)", CompressionAlgorithm::Zstd, 3, "Compress selected items with zstd at its default level 3"},
            {"zstd &strong (9)", CompressionAlgorithm::Zstd, 9,
             "Compress selected items with zstd at level 9: slower, more saving"},
            {"zstd &max (15)", CompressionAlgorithm::Zstd, 15,
             "Compress selected items with zstd at level 15: slowest, most saving"},
            {"&lzo", CompressionAlgorithm::Lzo, 0, "Compress selected items with lzo: fastest, least saving"},
            {"zl&ib", CompressionAlgorithm::Zlib, 0, "Compress selected items with zlib at its default level"},
        };
        for (const Choice& choice : kChoices) {
            QAction* item = CompressWithMenu->addAction(QString::fromUtf8(choice.caption));
            // Tag 1: a compress, as "&COMPRESS" is.
            item->setData(1);
            SetHint(item, QString::fromUtf8(choice.hint));
            densora::platform::CompressionOptions options;
            options.algorithm = choice.algorithm;
            options.level = choice.level;
            densora::shell::SetOnClick(item,
                                       [this, options](QAction*) { Guarded([&] { StartCompressJob(options); }); });
        }
    }
    DecompressMenuItem = popupMenu_->addAction(QStringLiteral("&DECOMPRESS"));
    DecompressMenuItem->setObjectName(QStringLiteral("DecompressMenuItem"));
    DecompressMenuItem->setData(-1);
    SetHint(DecompressMenuItem, QStringLiteral("Decompress selected items"));
    EstimateMenuItem = popupMenu_->addAction(QStringLiteral("&ESTIMATE"));
    EstimateMenuItem->setObjectName(QStringLiteral("EstimateMenuItem"));
    SetHint(EstimateMenuItem, QStringLiteral("Estimate the saving of compressing the selected items"));
    // Through the click handler, which the copy in the context menu carries.
    densora::shell::SetOnClick(EstimateMenuItem, [this](QAction*) { EstimateMenuItemClick(); });
    popupMenu_->addAction(StopAction);
    estimate_ = new TEstimateCommand(this);
    connect(estimate_, &TEstimateCommand::Finished, this, [this](const QString& message) {
        statusPanel_->setText(message);
        statusPanel_->repaint();
    });
}

// The selected rows' names go to a worker; the window goes on at once.
void TMainForm::EstimateMenuItemClick()
{
    std::vector<std::string> names;
    for (int i = 0; i < list_->ItemCount(); ++i)
        if (list_->IsSelected(list_->Item(i)))
            names.push_back(RowName(list_->Item(i)));
    if (names.empty() || folder_.empty() || !estimate_->Start(folder_, names))
        QApplication::beep();
}

// The actions other units provide.
void TMainForm::CreateListActions()
{
    auto* print = new TListViewPrint(this);
    print->setObjectName(QStringLiteral("ListViewPrint"));
    print->setText(QStringLiteral("&Print List         Ctrl+P"));
    print->SetHint(QStringLiteral("Print the contents of this list"));
    print->SetListView(list_);
    print->FontHeight = 34;
    print->ShowPrintDialog = true;
    ListViewPrint = print;
    print_ = print;

    auto* copy = new TListViewCopy(this);
    copy->setObjectName(QStringLiteral("ListViewCopy1"));
    copy->setText(QStringLiteral("&Copy List to Clipboard"));
    copy->SetHint(QStringLiteral("Copy the list Content to the Clipboard"));
    copy->SetListView(list_);
    ListViewCopy1 = copy;
    copy_ = copy;

    AboutAction1 = new TAboutAction(this);
    AboutAction1->setObjectName(QStringLiteral("AboutAction1"));
    SetHint(AboutAction1, QStringLiteral("Show About dialog"));
}

// ---------------------------------------------------------------------------

void TMainForm::SetCursorState(CursorState state)
{
    if (state == cursor_)
        return;
    const Qt::CursorShape shape = state == CursorState::Hourglass ? Qt::WaitCursor : Qt::BusyCursor;
    if (state == CursorState::Normal)
        QApplication::restoreOverrideCursor();
    else if (cursor_ == CursorState::Normal)
        QApplication::setOverrideCursor(shape);
    else
        QApplication::changeOverrideCursor(shape);
    cursor_ = state;
}

void TMainForm::FormShow()
{
    // Without it, folders closed to the user are counted as unreadable, and
    // the status tip says why.
    readsEverything_ = EnableBackupPrivilege();
    if (firstArgument_)
        StartScan(*firstArgument_);
    else
        ScanAction->trigger();
    list_->SetSortColumn(1);
    list_->SetSortDirection(sdDescending);
}

void TMainForm::FormClose(bool& accept)
{
    if (accept && CompressRunning()) {
        // The job stops at its next safe point, and the window closes when
        // its end arrives; until then it goes on drawing and answering.
        accept = false;
        closeAfterJob_ = true;
        runner_->Cancel();
        UpdateJobActions();
        ShowJobStatus();
        return;
    }
    if (accept)
        StopScanForGood();
}

// Closing: the worker is told to give up its walk at once and the window waits
// for it, serving what it hands over meanwhile, so no worker outlives the
// window or writes to it afterwards.
void TMainForm::StopScanForGood()
{
    // Stopped workers hand nothing over any more (their hand-offs were let
    // go of): they only have to run out.
    for (std::shared_ptr<TScan>& old : retired_) {
        old->Abandon();
        old->WaitFor();
    }
    retired_.clear();
    for (;;) {
        std::shared_ptr<TScan> scan = ActiveScan();
        if (!scan)
            break;
        scan->Abandon();
        if (scan->Finished()) {
            // It hands nothing over any more; let its thread run out, so that
            // it has let go of itself and of ActiveScan before the window goes.
            scan->WaitFor();
            break;
        }
        if (sink_)
            sink_->ServePending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (sink_)
        sink_->Detach();
}

void TMainForm::FormKeyDown(int key, Qt::KeyboardModifiers modifiers)
{
    switch (key) {
    case Qt::Key_A:
        if (modifiers & Qt::ControlModifier)
            list_->SelectAll();
        break;
    case Qt::Key_F5:
        if (!CompressRunning())
            StartScan(folder_);
        break;
    case Qt::Key_Escape:
        if (pathEdit_->isVisible() && pathEdit_->hasFocus())
            EndPathEdit();
        else if (CompressRunning())
            StopActionExecute();
        break;
    case Qt::Key_Up:
        if (modifiers == Qt::AltModifier)
            UpActionExecute();
        break;
    case Qt::Key_Backspace:
        // In the path's editor the key edits the text.
        if (modifiers == Qt::NoModifier && !pathEdit_->hasFocus())
            UpActionExecute();
        break;
    case Qt::Key_Left:
        if (modifiers == Qt::AltModifier)
            BackActionExecute();
        break;
    case Qt::Key_Right:
        if (modifiers == Qt::AltModifier)
            ForwardActionExecute();
        break;
    case Qt::Key_L:
        if (modifiers == Qt::ControlModifier)
            BeginPathEdit();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // On a row, what a double-click does.
        if (list_->hasFocus() && list_->Selected())
            Guarded([this] { ListDblClick(); });
        break;
    case Qt::Key_F1:
        ShowHelpFile();
        break;
    case Qt::Key_P:
        // The caption promises Ctrl+P; the form keeps it off the action (its
        // caption carries the key as text), so the key is taken here. After
        // the key's event: the print dialog runs a loop of its own.
        if (modifiers == Qt::ControlModifier)
            QTimer::singleShot(0, this, [this] {
                print_->UpdateFromFocus();
                if (print_->isEnabled())
                    print_->trigger();
            });
        break;
    default:
        break;
    }
}

bool TMainForm::event(QEvent* e)
{
    // The status bar shows only panel 0; hints are picked up by the timer.
    if (e->type() == QEvent::StatusTip) {
        hint_ = static_cast<QStatusTipEvent*>(e)->tip();
        return true;
    }
    return TVoxForm::event(e);
}

void TMainForm::customEvent(QEvent* e)
{
    if (e->type() == WM_NEWITEM || e->type() == WM_SYNCHRONIZE) {
        WMNewItem(*static_cast<THandoffEvent*>(e));
        return;
    }
    TVoxForm::customEvent(e);
}

void TMainForm::WMNewItem(THandoffEvent& Message)
{
    // Served already if the window took it while waiting for the worker.
    // A batch is taken at once, however many rows still wait for the list:
    // they are rows already, as small as they will be in the list, so the
    // worker goes on walking while the list catches up.
    sink_->Serve(Message.Handoff);
}

// ---------------------------------------------------------------------------

void TMainForm::StartScan(const std::string& Path)
{
    if (Path.empty())
        return;
    if (CompressRunning()) {
        // The job's rows stay in the list until it has ended; then the
        // folder is read again.
        pendingRescan_ = Path;
        return;
    }
    SetCursorState(CursorState::Hourglass);
    refusalNote_.clear();
    try {
        folder_ = IncludeTrailingChar(Path, '/');
        if (!movingInHistory_ && (history_.empty() || history_[historyAt_] != folder_)) {
            // A new folder: what lay ahead of the one shown is dropped.
            if (!history_.empty())
                history_.resize(historyAt_ + 1);
            history_.push_back(folder_);
            historyAt_ = history_.size() - 1;
        }
        // The running worker is told to stop and is not waited for: its sink
        // lets go of every hand-off at once and drops whatever it still
        // sends, so none of its rows reach the new list, and it stops walking
        // within a folder or a few thousand entries. The new scan gets a sink
        // of its own.
        std::erase_if(retired_, [](const std::shared_ptr<TScan>& s) { return s->Finished(); });
        if (std::shared_ptr<TScan> old = ActiveScan()) {
            old->Terminate();
            retired_.push_back(std::move(old));
            SetActiveScan(nullptr);
        }
        sink_->Detach();
        sink_ = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) { AddItems(std::move(items)); });
        ClearRows();
        lastUnreadable_ = lastUnmeasured_ = lastEstimated_ = lastUnsettled_ = lastUnshown_ = 0;
        lastEstimateReasons_ = 0;
        volumeKnown_ = false;
        std::shared_ptr<TScan> scan = TScan::Create(folder_, sink_, TScanSetup{icons_, MeasureOptions, {}});
        SetActiveScan(scan);
        std::weak_ptr<TScan> weak = scan;
        scan->SetOnTerminate([this, weak] {
            if (std::shared_ptr<TScan> self = weak.lock()) {
                volumeKnown_ = self->Volume(volume_);
                totalSize_ = self->TotalSize();
                totalOnDisk_ = self->TotalCompressedSize();
                if (EstimateMenuItem)
                    EstimateMenuItem->setVisible(volumeKnown_ && volume_.supportsCompression);
                const TScanGaps& gaps = self->Gaps();
                lastUnreadable_ = gaps.UnreadableFolders.load();
                lastUnmeasured_ = gaps.UnmeasuredEntries.load();
                lastEstimated_ = gaps.EstimatedFiles.load();
                lastEstimateReasons_ = gaps.EstimateReasons.load();
                lastUnsettled_ = gaps.UnsettledFiles.load();
                lastUnshown_ = gaps.UnshownRows.load();
                MarkUnreadRows(gaps.Names());
            }
            ThreadTerminated();
        });
        scan->Resume();
    } catch (const std::exception& e) {
        // No worker could be made (no memory, no thread): the list stays
        // empty, and the user is told why instead of waiting for rows.
        if (ShowError)
            ShowError(QStringLiteral("The scan of %1 could not be started: %2")
                          .arg(FromBytes(folder_), QString::fromLocal8Bit(e.what())));
    }
    SetCursorState(CursorState::AppStarting);
    ShowPathInfo(folder_);
    UpdateNavActions();
}

void TMainForm::ShowPathInfo(const std::string& Path)
{
    const QString path = FromBytes(Path);
    pathLabel_->setText(path);
    pathLabel_->adjustSize();
    setWindowTitle(kTitle + QStringLiteral(" - ") + path);
    // The worker reads the volume (statfs and the mount table may hang on a
    // dead network mount, never on this thread); until it has, nothing is said.
    if (EstimateMenuItem)
        EstimateMenuItem->setVisible(volumeKnown_ && volume_.supportsCompression);
    if (!volumeKnown_) {
        statusPanel_->setText(QStringLiteral("File System: "));
        statusPanel_->repaint();
        return;
    }
    const densora::platform::VolumeInfo& info = volume_;
    // Figures that are not what they seem are said so, next to the volume;
    // short, for the narrow window, and in the report's words. The tip tells
    // the rest.
    std::string line = densora::report::FileSystemLine(
        info.name, info.supportsCompression,
        lastEstimated_ > 0 || lastUnsettled_ > 0 ? densora::report::kEstimatesNote : "");
    if (lastUnreadable_ > 0)
        line += "    " + densora::report::UnreadableFoldersText(lastUnreadable_);
    if (lastUnmeasured_ > 0)
        line += "    " + densora::report::UnmeasuredEntriesText(lastUnmeasured_);
    if (lastUnshown_ > 0)
        line += "    " + densora::report::UnshownRowsText(lastUnshown_);
    statusPanel_->setText(FromBytes(line));
    QStringList tips;
    if (lastEstimated_ > 0)
        tips << QStringLiteral("Sizes on disk are estimates: ") +
                    QString::fromUtf8(densora::report::EstimateReasonsText(lastEstimateReasons_));
    if (lastUnsettled_ > 0)
        tips << QStringLiteral("Sizes on disk are estimates for ") +
                    QString::fromUtf8(densora::report::Counted(lastUnsettled_, "file", "files")) +
                    QStringLiteral(": ") + QString::fromUtf8(densora::report::kUnsettledNote);
    if (lastUnreadable_ > 0 && !readsEverything_)
        tips << QStringLiteral("Folders not read: ") + QString::fromUtf8(densora::report::kReadsAsUserNote);
    statusPanel_->setToolTip(tips.join(QLatin1Char('\n')));
    statusPanel_->repaint();
}

void TMainForm::UpdateStatus()
{
    if (std::shared_ptr<TScan> scan = ActiveScan()) {
        // The worker reads the volume first thing; take it as soon as it has.
        if (!volumeKnown_ && scan->Volume(volume_)) {
            volumeKnown_ = true;
            if (EstimateMenuItem)
                EstimateMenuItem->setVisible(volume_.supportsCompression);
        }
        totalSize_ = scan->TotalSize();
        totalOnDisk_ = scan->TotalCompressedSize();
        ShowTotals();
        if (CompressRunning()) {
            ShowJobStatus();
            return;
        }
        statusPanel_->setText(FromBytes(scan->CurrentPath()));
        statusPanel_->repaint();
        return;
    }
    if (CompressRunning()) {
        ShowJobStatus();
        return;
    }
    if (!hint_.isEmpty()) {
        statusPanel_->setText(hint_);
        statusPanel_->repaint();
    } else if (!refusalNote_.isEmpty()) {
        statusPanel_->setText(refusalNote_);
        statusPanel_->repaint();
    } else {
        ShowPathInfo(folder_);
    }
}

void TMainForm::MarkUnreadRows(const std::vector<TScanGaps::Named>& named)
{
    // The scan names what it could not read; each name belongs to the row
    // its path goes through. Only memory is looked at here.
    struct Unread {
        std::int64_t count = 0;
        int error = 0;
        bool whole = false;
    };
    std::unordered_map<std::string, Unread> byRow;
    for (const TScanGaps::Named& gap : named) {
        if (!gap.path.starts_with(folder_) || gap.path.size() == folder_.size())
            continue;
        const std::string rest = gap.path.substr(folder_.size());
        const std::size_t slash = rest.find('/');
        Unread& u = byRow[rest.substr(0, slash)];
        if (u.count++ == 0)
            u.error = gap.error;
        u.whole = u.whole || slash == std::string::npos || slash + 1 == rest.size();
    }
    if (byRow.empty())
        return;
    FlushRows();
    for (int i = 0; i < list_->ItemCount(); ++i) {
        TScanRow* row = AsScanRow(list_->Item(i));
        if (!row)
            continue;
        const auto found = byRow.find(std::string(row->Name()));
        if (found == byRow.end())
            continue;
        row->SetUnread(found->second.count, found->second.error, found->second.whole);
        list_->ItemChanged(row);
    }
}

void TMainForm::ThreadTerminated()
{
    FlushRows();
    UpdateStatus();
    SetCursorState(CursorState::Normal);
}

void TMainForm::RefreshActionExecute()
{
    if (!CompressRunning())
        StartScan(folder_);
}

void TMainForm::ScanActionExecute()
{
    if (CompressRunning())
        return;
    if (BrowseForFolder) {
        const QString folder = BrowseForFolder();
        if (!folder.isEmpty())
            StartScan(folder.toLocal8Bit().toStdString());
        return;
    }
    // At the folder shown, wherever Up, Back or a typed path have led.
    if (!folder_.empty())
        BrowseForFolderDlg->SetPath(folder_.size() > 1 ? folder_.substr(0, folder_.size() - 1) : folder_);
    if (BrowseForFolderDlg->Execute())
        StartScan(BrowseForFolderDlg->Path());
}

void TMainForm::ReademFileActionExecute()
{
    ShowHelpFile();
}

QStringList TMainForm::HelpFileCandidates() const
{
    if (!helpCandidates_.isEmpty())
        return helpCandidates_;
    const QString dir = QCoreApplication::applicationDirPath();
    return {dir + QStringLiteral("/Densora.html"), dir + QStringLiteral("/../share/densora/Densora.html")};
}

void TMainForm::SetHelpFileCandidates(QStringList candidates)
{
    helpCandidates_ = std::move(candidates);
}

void TMainForm::ShowHelpFile()
{
    const QStringList candidates = HelpFileCandidates();
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.isFile())
            continue;
        if (OpenUrl) {
            OpenUrl(QUrl::fromLocalFile(info.canonicalFilePath()));
            return;
        }
        // The desktop's handler for the page, through the same launcher as
        // the context menu's Open: no helper program needs to be installed.
        const QByteArray path = info.canonicalFilePath().toLocal8Bit();
        std::string why;
        if (!Launcher || !Launcher->OpenDefault(densora::shell::FileUri(path.toStdString()), why)) {
            if (ShowNotice)
                ShowNotice(QStringLiteral("The help file %1 could not be opened:\n%2")
                               .arg(info.canonicalFilePath(),
                                    why.empty() ? QStringLiteral("no program opens it") : QString::fromUtf8(why)));
        }
        return;
    }
    if (ShowNotice)
        ShowNotice(QStringLiteral("The help file Densora.html was not found; looked for:\n") +
                   candidates.join(QLatin1Char('\n')));
}

// ---------------------------------------------------------------------------

std::string TMainForm::RowName(const TListItem* item)
{
    if (!item)
        return {};
    if (const TScanRow* row = AsScanRow(item))
        return std::string(row->Name());
    return item->Caption().toLocal8Bit().toStdString();
}

std::unique_ptr<TListItem> TMainForm::MakeRow(std::unique_ptr<TNewItemData> item)
{
    const std::uint8_t marks = item->Marks;
    const std::uint8_t reason = item->EstimateReason;
    const densora::report::BuiltRow built = densora::report::BuildRow(std::move(*item));
    // The record goes as soon as it is a row; the row keeps only numbers and
    // where its name is.
    item.reset();
    auto row = std::make_unique<TScanRow>(built, names_.Add(built.texts.Caption));
    row->SetMarks(marks, reason);
    return row;
}

void TMainForm::AddItem(std::unique_ptr<TNewItemData> Item)
{
    if (!Item)
        return;
    list_->InsertSorted(MakeRow(std::move(Item)));
}

void TMainForm::AddItems(TNewItemBatch&& items)
{
    // Each record becomes its row at once and is freed; the rows wait as
    // they came and go into the list slice by slice.
    for (auto& item : items)
        if (item)
            pendingRows_.push_back(MakeRow(std::move(item)));
    items.clear();
    // A small list takes each batch at once. A large one gathers rows for a
    // while: each merge moves the rows behind the first new one, so fewer,
    // larger merges keep the fill near linear.
    if (static_cast<std::size_t>(list_->ItemCount()) < kDirectRows) {
        FlushRows();
        return;
    }
    if (!flushTimer_->isActive())
        flushTimer_->start(kFlushDelayMs);
}

bool TMainForm::RowsPending() const noexcept
{
    return !pendingRows_.empty();
}

void TMainForm::FlushRows()
{
    flushTimer_->stop();
    if (pendingRows_.empty())
        return;
    const auto start = std::chrono::steady_clock::now();
    const bool small = static_cast<std::size_t>(list_->ItemCount()) < kDirectRows;
    // In arrival order, so rows that compare equal keep it.
    const std::size_t take = small ? pendingRows_.size() : std::min(pendingRows_.size(), sliceRows_);
    std::vector<std::unique_ptr<TListItem>> rows;
    rows.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
        rows.push_back(std::move(pendingRows_.front()));
        pendingRows_.pop_front();
    }
    if (resortPending_) {
        // Rows a compress changed go back in order first, so that the new
        // ones find their places by halves.
        list_->Resort();
        resortPending_ = false;
    }
    list_->InsertSorted(std::move(rows));
    if (!small) {
        // One slice holds the window's thread for about the budget: the
        // next is sized by how long this one took per row.
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double perRow = took / static_cast<double>(take);
        const double budget = std::chrono::duration<double>(kSliceBudget).count();
        const double most = 2.0 * static_cast<double>(std::max(take, kMinSliceRows));
        sliceRows_ = static_cast<std::size_t>(
            std::clamp(perRow > 0 ? budget / perRow : most, static_cast<double>(kMinSliceRows), most));
    }
    // The rest after the events that waited meanwhile (paints, menus, keys).
    if (!pendingRows_.empty())
        flushTimer_->start(0);
}

void TMainForm::ClearRows()
{
    // A running job outlives no row it updates: StartScan waits for it.
    std::fill(jobRows_.begin(), jobRows_.end(), nullptr);
    resortPending_ = false;
    flushTimer_->stop();
    pendingRows_.clear();
    list_->Clear();
    names_.Clear();
}

// ---------------------------------------------------------------------------

namespace {

// Context-menu requests of the list: by mouse on its viewport, by the menu
// key or Shift+F10 on the list itself.
class TContextMenuFilter final : public QObject {
public:
    TContextMenuFilter(QObject* parent, std::function<void(QWidget*, QContextMenuEvent*)> handler)
        : QObject(parent), handler_(std::move(handler))
    {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (!watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::KeyPress) {
            // The menu key and Shift+F10 are taken here, whatever the
            // platform makes of them, so the menu opens once.
            const auto* key = static_cast<QKeyEvent*>(event);
            const bool shiftF10 = key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier;
            if (key->key() != Qt::Key_Menu && !shiftF10)
                return false;
            QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), widget->mapToGlobal(QPoint()));
            handler_(widget, &request);
            return true;
        }
        if (event->type() != QEvent::ContextMenu)
            return false;
        handler_(widget, static_cast<QContextMenuEvent*>(event));
        return true;
    }

private:
    std::function<void(QWidget*, QContextMenuEvent*)> handler_;
};

} // namespace

void TMainForm::CreateShellCommands()
{
    zandor_ = new densora::shell::TZandor(this);
    zandor_->setObjectName(QStringLiteral("Zandor"));
    zandor_->SetFilter("*");
    zandor_->Loaded();
    Launcher = densora::shell::MakeDesktopLauncher();
    zandor_->Launcher = Launcher;
    Beep = [] { QApplication::beep(); };
    ShowError = [this](const QString& text) { QMessageBox::critical(this, kTitle, text); };
    ShowNotice = [this](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, this);
        box->setObjectName(QStringLiteral("NoticeBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    ShowRefusals = [this](const QString& text, const QString& details) {
        // Opened, not run: the window goes on drawing and any scan keeps
        // handing its rows over while the box is up.
        auto* box = new QMessageBox(QMessageBox::Warning, kTitle, text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setDetailedText(details);
        box->open();
    };

    // The entries are only ever clicked as copies in the merged menu; the
    // handler reads the copy's Tag.
    for (QAction* item : {CompressMenuItem, DecompressMenuItem})
        densora::shell::SetOnClick(item, [this](QAction* sender) { DecompressMenuItemClick(sender); });

    list_->setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* filter = new TContextMenuFilter(this, [this](QWidget* receiver, QContextMenuEvent* event) {
        QWidget* viewport = list_->viewport();
        QPoint at = receiver->mapTo(list_->window(), event->pos());
        at = viewport->mapFrom(list_->window(), at);
        if (event->reason() == QContextMenuEvent::Keyboard) {
            // From the keyboard the menu belongs to the current row.
            const QRect rect = list_->visualRect(list_->currentIndex());
            at = rect.isValid() ? QPoint(rect.left() + 8, rect.center().y()) : QPoint(0, 0);
        }
        bool handled = false;
        Guarded([&] { ListContextPopup(viewport, at, handled); });
    });
    list_->installEventFilter(filter);
    list_->viewport()->installEventFilter(filter);
    connect(list_, &QAbstractItemView::doubleClicked, this, [this] { Guarded([this] { ListDblClick(); }); });
}

void TMainForm::Guarded(const std::function<void()>& command)
{
    // The application's handler for errors that no one else takes: a
    // message, never a crash through the event loop.
    try {
        command();
    } catch (const std::exception& e) {
        SetCursorState(ActiveScan() ? CursorState::AppStarting : CursorState::Normal);
        if (ShowError)
            ShowError(QString::fromLocal8Bit(e.what()));
    }
}

void TMainForm::ListContextPopup(QWidget* Sender, const QPoint& MousePos, bool& Handled)
{
    if (list_->SelCount() == 1) {
        const int state = list_->Selected()->StateIndex();
        CompressMenuItem->setVisible((state & kRowCompressed) == 0);
        DecompressMenuItem->setVisible((state & (kRowSmallerOnDisk | kRowCompressed)) != 0);
    }
    // The choice of algorithm where there is one to make (btrfs), as the
    // scan found the volume; never a file-system call here.
    CompressWithMenu->menuAction()->setVisible(volumeKnown_ && volume_.kind == densora::platform::FsKind::Btrfs);
    zandor_->SetFolder(folder_);
    for (int i = 0; i < list_->ItemCount(); ++i) {
        TListItem* row = list_->Item(i);
        if (list_->IsSelected(row))
            zandor_->MultiObjects().push_back(RowName(row));
    }
    if (list_->SelCount() == 0)
        zandor_->SelectFolderItself();
    const QPoint point = Sender ? Sender->mapToGlobal(MousePos) : MousePos;
    std::string verb;
    zandor_->ShowContextMenu(point, popupMenu_, verb);
    // An entry that went to the trash or took a new name would otherwise
    // stay in the list as it was; the folder is read again, as F5 does.
    if (verb == "delete" || verb == "rename")
        StartScan(folder_);
    Handled = true;
}

void TMainForm::ListDblClick()
{
    const TListItem* row = list_->Selected();
    if (!row)
        return;
    const std::string path = folder_ + RowName(row);
    std::string why;
    bool ok = false;
    if (DirExists(path)) {
        // This very program, the path its one argument, no shell between.
        const QByteArray self = QCoreApplication::applicationFilePath().toLocal8Bit();
        // Placed offset from this window, not over it.
        const QPoint at = SecondWindowPlace();
        const std::string place = "--window-at=" + std::to_string(at.x()) + "," + std::to_string(at.y());
        ok = Launcher->StartProcess("/proc/self/exe",
                                    {self.isEmpty() ? std::string("densora") : self.toStdString(), path, place}, why);
    } else {
        ok = Launcher->OpenDefault(densora::shell::FileUri(path), why);
    }
    if (!ok && ShowError)
        ShowError(QStringLiteral("Cannot open ") + FromBytes(path) + QStringLiteral(":\n") + QString::fromUtf8(why));
}

void TMainForm::DecompressMenuItemClick(QAction* Sender)
{
    densora::platform::CompressionOptions options;
    options.decompress = (Sender ? Sender->data().toInt() : 0) == -1;
    StartCompressJob(options);
}

bool TMainForm::CompressRunning() const noexcept
{
    return runner_ && runner_->Running();
}

void TMainForm::StopActionExecute()
{
    if (!CompressRunning())
        return;
    runner_->Cancel();
    UpdateJobActions();
    ShowJobStatus();
}

void TMainForm::StartCompressJob(const densora::platform::CompressionOptions& options)
{
    if (CompressRunning()) {
        // Its entries are disabled meanwhile; a call from elsewhere is told no.
        if (Beep)
            Beep();
        return;
    }
    refusalNote_.clear();
    jobRows_.clear();
    jobKnown_.clear();
    std::vector<std::string> paths;
    // In row order, as the rows stand now.
    for (int i = 0; i < list_->ItemCount(); ++i) {
        TListItem* row = list_->Item(i);
        if (!row || !list_->IsSelected(row))
            continue;
        jobRows_.push_back(row);
        paths.push_back(folder_ + RowName(row));
        const TScanRow* scanRow = AsScanRow(row);
        jobKnown_.push_back(scanRow ? scanRow->Size() : -1);
    }
    if (paths.empty()) {
        list_->ClearSelection();
        return;
    }
    densora::compress::JobOptions jobOptions;
    jobOptions.switching = options;
    // A refused file row ends the run, with the beep, as it always did.
    jobOptions.stopAtRefusedFile = true;
    jobOptions.measure = MeasureOptions;
    std::string why;
    if (!runner_->Start(paths, jobKnown_, jobOptions, why)) {
        jobRows_.clear();
        jobKnown_.clear();
        if (ShowError)
            ShowError(QStringLiteral("The compress could not be started: ") + QString::fromLocal8Bit(why.c_str()));
        return;
    }
    jobDecompress_ = options.decompress;
    closeAfterJob_ = false;
    // The arrow with the hourglass: the window works on and answers.
    SetCursorState(CursorState::AppStarting);
    UpdateJobActions();
    ShowJobStatus();
    jobTimer_->start();
}

std::string TMainForm::JobRowName(const std::string& path) const
{
    return path.starts_with(folder_) ? path.substr(folder_.size()) : path;
}

void TMainForm::ShowJobStatus()
{
    if (!CompressRunning())
        return;
    const std::optional<densora::compress::JobProgress> snapshot = runner_->Snapshot();
    const std::vector<std::string>& paths = runner_->Paths();
    if (!snapshot || paths.empty())
        return;
    densora::report::JobFigures figures;
    figures.decompress = jobDecompress_;
    figures.planning = snapshot->planning;
    figures.stopping = runner_->CancelRequested();
    const std::size_t current = std::min(runner_->CurrentIndex(), paths.size() - 1);
    figures.name = JobRowName(paths[current]);
    if (figures.planning && paths.size() > 1)
        figures.name = densora::report::Counted(static_cast<std::int64_t>(paths.size()), "row", "rows");
    if (snapshot->bytesPlanned > 0) {
        figures.bytesPlanned = snapshot->bytesPlanned;
        figures.bytesDone = snapshot->bytesDone;
    } else {
        // A job that does not count bytes itself: the rows' sizes, as the
        // scan measured them, by the rows done.
        for (std::size_t i = 0; i < jobKnown_.size(); ++i) {
            const std::int64_t bytes = std::max<std::int64_t>(0, jobKnown_[i]);
            figures.bytesPlanned += bytes;
            if (i < current)
                figures.bytesDone += bytes;
        }
    }
    figures.secondsLeft = densora::report::SecondsLeft(figures.bytesDone, figures.bytesPlanned, runner_->Elapsed());
    statusPanel_->setText(FromBytes(densora::report::JobProgressText(figures)));
    statusPanel_->setToolTip(FromBytes(snapshot->currentPath.empty() ? paths[current] : snapshot->currentPath));
    statusPanel_->repaint();
}

void TMainForm::UpdateJobActions()
{
    UpdateNavActions();
    const bool running = CompressRunning();
    for (QAction* action : {RefreshAction, ScanAction, CompressMenuItem, DecompressMenuItem})
        if (action)
            action->setEnabled(!running);
    if (CompressWithMenu)
        CompressWithMenu->menuAction()->setEnabled(!running);
    if (StopAction) {
        StopAction->setVisible(running);
        StopAction->setEnabled(running && !runner_->CancelRequested());
    }
    if (stopButton_) {
        stopButton_->setVisible(running);
        stopButton_->setEnabled(running && !runner_->CancelRequested());
    }
}

void TMainForm::ShowTotals()
{
    sizeLabel_->setText(QString::fromStdString(FormatByteSize(0, totalSize_)));
    compressedLabel_->setText(QString::fromStdString(FormatByteSize(0, totalOnDisk_)));
    ratioLabel_->setText(QString::fromStdString(SavingText(totalSize_, totalOnDisk_)));
    for (QLabel* l : {sizeLabel_, compressedLabel_, ratioLabel_})
        l->adjustSize();
}

void TMainForm::CompressPathDone(const densora::compress::PathOutcome& outcome)
{
    if (outcome.index >= jobRows_.size())
        return;
    TListItem* row = jobRows_[outcome.index];
    // A link is passed over and a refused file keeps its figures; a folder
    // is shown as measured, refusals inside it or not.
    const bool update =
        row && !runner_->IsLink(outcome.index) && outcome.measured && (outcome.isFolder || !outcome.refused);
    if (update) {
        if (TScanRow* scanRow = AsScanRow(row)) {
            // The totals follow the row: what it held before goes, what it
            // holds now comes in.
            totalSize_ += outcome.size - scanRow->Size();
            totalOnDisk_ += outcome.onDisk - scanRow->OnDisk();
            // The texts, the colour and the sort keys all follow from these.
            scanRow->SetState(densora::report::SwitchedStateValue(scanRow->StateIndex(), jobDecompress_));
            scanRow->Remeasure(outcome.size, outcome.onDisk);
        }
        list_->ItemChanged(row);
        // Put back in order at once where that is cheap; a large list once
        // at the end (or before a scan's rows go in).
        if (static_cast<std::size_t>(list_->ItemCount()) < kDirectRows)
            list_->Resort();
        else
            resortPending_ = true;
        if (!ActiveScan())
            ShowTotals();
    }
    Q_EMIT CompressRowDone(static_cast<int>(outcome.index));
}

void TMainForm::CompressJobFinished(const densora::compress::JobResult& result, const std::vector<std::size_t>& links)
{
    jobTimer_->stop();
    const std::vector<std::string> paths = runner_->Paths();
    QStringList passedOver;
    for (std::size_t index : links)
        if (index < paths.size())
            passedOver << FromBytes(paths[index]);

    // A named file that could not be switched, or a folder that could not be
    // switched itself, is the beep of old; the run then stopped there.
    bool beep = false;
    for (const densora::compress::PathOutcome& outcome : result.paths)
        if (outcome.refused && (!outcome.isFolder || !outcome.measured) &&
            std::find(links.begin(), links.end(), outcome.index) == links.end())
            beep = true;
    if (beep && Beep)
        Beep();

    QString stopped;
    QStringList notTried;
    if (result.notTried > 0 || result.cancelled) {
        // The rows neither tried nor passed over, in row order.
        std::vector<bool> accounted(paths.size(), false);
        for (std::size_t index : links)
            if (index < accounted.size())
                accounted[index] = true;
        for (const densora::compress::PathOutcome& outcome : result.paths)
            if (outcome.index < accounted.size())
                accounted[outcome.index] = true;
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (!accounted[i])
                notTried << FromBytes(JobRowName(paths[i]));
        // A folder row the stop came inside keeps what was switched in it.
        std::string partly;
        for (const densora::compress::PathOutcome& outcome : result.paths)
            if (!outcome.finished)
                partly = JobRowName(outcome.path);
        stopped = result.cancelled || result.stoppedAt.empty()
                      ? FromBytes(densora::report::StoppedText(jobDecompress_, result.notTried, partly))
                      : FromBytes(densora::report::StoppedAtText(JobRowName(result.stoppedAt), result.notTried));
    }

    if (resortPending_) {
        list_->Resort();
        resortPending_ = false;
    }
    if (!ActiveScan())
        ShowTotals();
    SetCursorState(ActiveScan() ? CursorState::AppStarting : CursorState::Normal);
    if (!beep && !result.cancelled && result.notTried == 0)
        list_->ClearSelection();
    jobRows_.clear();

    // The last row's "Compressing PATH ... " stays until the next tick of
    // the status display, unless the run has more to say.
    const std::size_t lastTried = result.paths.empty() ? 0 : result.paths.back().index;
    statusPanel_->setText(
        FromBytes(densora::report::SwitchingText(paths[std::min(lastTried, paths.size() - 1)], jobDecompress_)));
    statusPanel_->setToolTip(QString());
    statusPanel_->repaint();
    ReportRefusals(jobDecompress_, result.result, passedOver, stopped, notTried);
    UpdateJobActions();
    Q_EMIT CompressFinished();

    if (closeAfterJob_) {
        // Asked for while the job ran; after this event, not inside it. The
        // report goes with the window, so what the run left out is also
        // written where a session keeps the program's output.
        if (!refusalNote_.isEmpty()) {
            const QByteArray note = refusalNote_.toLocal8Bit();
            std::fprintf(stderr, "densora: %s\n", note.constData());
            for (const densora::platform::CompressionRefusal& refusal : result.result.refusals)
                std::fprintf(stderr, "densora: %s: %s\n", refusal.path.c_str(), refusal.reason.c_str());
        }
        closeAfterJob_ = false;
        QTimer::singleShot(0, this, [this] { close(); });
    } else if (pendingRescan_) {
        const std::string folder = *pendingRescan_;
        pendingRescan_.reset();
        StartScan(folder);
    }
}

void TMainForm::ReportRefusals(bool decompress, const densora::platform::CompressionResult& result,
                               const QStringList& passedOver, const QString& stopped, const QStringList& notTried)
{
    const std::size_t refused = result.Refused();
    // Said in the status panel until the next run or scan: the refusals, the
    // stop and what the switch had to say about the run.
    QStringList note;
    if (refused > 0) {
        const QString verb = decompress ? QStringLiteral("decompressed") : QStringLiteral("compressed");
        note << QString::number(refused) + (refused == 1 ? QStringLiteral(" entry") : QStringLiteral(" entries")) +
                    QStringLiteral(" could not be ") + verb;
    }
    if (!stopped.isEmpty())
        note << stopped;
    for (const std::string& line : result.notes)
        note << QString::fromUtf8(line.c_str());
    refusalNote_ = note.join(QStringLiteral("; "));
    if (!refusalNote_.isEmpty()) {
        statusPanel_->setText(refusalNote_);
        statusPanel_->repaint();
    }
    if (refused == 0) {
        // Links alone are no failure of the run; they are named all the same.
        if (!passedOver.isEmpty() && ShowError)
            ShowError(QStringLiteral("Symbolic links are not followed; passed over:\n") +
                      passedOver.join(QLatin1Char('\n')));
        return;
    }
    if (!ShowRefusals)
        return;

    // The box names the first few; the details hold every one, the rows not
    // tried and the links that were passed over, so one report says all the
    // run left out.
    constexpr qsizetype kShown = 5;
    QStringList lines;
    for (const densora::platform::CompressionRefusal& refusal : result.refusals)
        lines << FromBytes(refusal.path) + QStringLiteral(": ") + QString::fromUtf8(refusal.reason);
    QString text = note.front() + QStringLiteral(":\n") + lines.mid(0, kShown).join(QLatin1Char('\n'));
    if (lines.size() > kShown)
        text += QStringLiteral("\n... and ") + QString::number(lines.size() - kShown) +
                QStringLiteral(" more (see Show Details)");
    QStringList details = lines;
    if (!stopped.isEmpty()) {
        text +=
            QStringLiteral("\n") + stopped + QStringLiteral(": ") + notTried.mid(0, kShown).join(QStringLiteral(", "));
        if (notTried.size() > kShown)
            text += QStringLiteral(", ...");
        for (const QString& name : notTried)
            details << name + QStringLiteral(": not tried");
    }
    if (!passedOver.isEmpty()) {
        text += QStringLiteral("\n") + QString::number(passedOver.size()) +
                (passedOver.size() == 1 ? QStringLiteral(" symbolic link") : QStringLiteral(" symbolic links")) +
                QStringLiteral(" passed over, not followed");
        for (const QString& link : passedOver)
            details << link + QStringLiteral(": a symbolic link, not followed");
    }
    ShowRefusals(text, details.join(QLatin1Char('\n')));
}
