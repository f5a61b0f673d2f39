#include "app/MainForm.h"

#include "forms/AboutBox.h"

#include "app/EstimateCommand.h"
#include "app/IconTable.h"
#include "app/ScanHandoff.h"
#include "listview/ListViewActions.h"
#include "platform/FileSystem.h"
#include "scan/RowOrder.h"
#include "voxutils/SizeText.h"
#include "voxutils/VoxUtils.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const QString kTitle = QStringLiteral("Densora");

enum StateBits { kSmallerOnDisk = 1, kCompressedAttr = 2, kFolder = 4 };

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

// The texts a comparison reads. The window's own rows carry them ready, as
// MakeRow made them, so a sort converts nothing; any other row is read into
// scratch.
const TRowTexts& TextsOf(const TListItem* item, long column, TRowTexts& scratch)
{
    if (item->Data)
        return *reinterpret_cast<const TRowTexts*>(item->Data);
    scratch.IsFolder = item->StateIndex >= 0 && (item->StateIndex & kFolder) != 0;
    auto sub = [item](int i) { return i < item->SubItems.size() ? item->SubItems.at(i).toStdString() : std::string(); };
    switch (column) {
    case 0:
        scratch.Caption = TMainForm::RowName(item);
        break;
    case 1:
        scratch.SizeText = sub(0);
        break;
    case 2:
        scratch.OnDiskText = sub(1);
        break;
    case 3:
        scratch.RatioText = sub(2);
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

    icons_ = TIconTable::Instance();
    SetIconSource(icons_);
    sink_ = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) { AddItems(std::move(items)); });

    BrowseForFolder = [this] {
        return QFileDialog::getExistingDirectory(
            this, tr("Please select a folder for which the compression rate should be calculated."),
            FromBytes(folder_), QFileDialog::ShowDirsOnly);
    };
    OpenUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };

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
    list_->OnCompare = ListCompare;
    list_->SetSmallImages([icons = icons_](int index) { return icons->Icon(index); });
    list_->Loaded();
    layout->addWidget(list_, 1);
    setCentralWidget(central);

    statusPanel_ = new QLabel(this);
    statusPanel_->setObjectName(QStringLiteral("StatusPanel0"));
    statusPanel_->setTextFormat(Qt::PlainText);
    statusBar()->setSizeGripEnabled(true);
    statusBar()->setFixedHeight(19);
    statusBar()->addWidget(statusPanel_, 1);

    CreateMenus();

    updateStatusTimer_ = new QTimer(this);
    updateStatusTimer_->setInterval(1000);
    connect(updateStatusTimer_, &QTimer::timeout, this, &TMainForm::UpdateStatus);
    updateStatusTimer_->start();
}

TMainForm::~TMainForm()
{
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
    pathLabel_ = value(QStringLiteral("PathLabel"), label(QStringLiteral("Label1"), QStringLiteral("Path:"), 8, 7, true), 40, 7);
    sizeLabel_ = value(QStringLiteral("SizeLabel"), label(QStringLiteral("Label2"), QStringLiteral("Size:"), 8, 27, true), 40, 27);
    compressedLabel_ = value(QStringLiteral("CompressedLabel"),
                             label(QStringLiteral("Label4"), QStringLiteral("Compressed:"), 117, 27, true), 193, 27);
    ratioLabel_ = value(QStringLiteral("RatioLabel"), label(QStringLiteral("Label5"), QStringLiteral("Ratio:"), 275, 27, true), 315, 27);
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

    FileExitAction = new QAction(QStringLiteral("E&xit                 Alt+F4"), this);
    FileExitAction->setObjectName(QStringLiteral("FileExitAction"));
    SetHint(FileExitAction, QStringLiteral("Exit|Quits the application"));
    connect(FileExitAction, &QAction::triggered, this, &QWidget::close);

    ReademFileAction = new QAction(QStringLiteral("&Contents        F1"), this);
    ReademFileAction->setObjectName(QStringLiteral("ReademFileAction"));
    SetHint(ReademFileAction, QStringLiteral("Opens the Help file"));
    connect(ReademFileAction, &QAction::triggered, this, &TMainForm::ReademFileActionExecute);

    CreateListActions();

    SetPicture(ScanAction, "document-open", QStyle::SP_DirOpenIcon);
    SetPicture(RefreshAction, "view-refresh", QStyle::SP_BrowserReload);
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
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->addAction(ReademFileAction);
    help->addSeparator();
    help->addAction(AboutAction1);
    // The list actions look for their target when their menu opens.
    connect(file, &QMenu::aboutToShow, print_, &TListViewAction::UpdateFromFocus);
    connect(edit, &QMenu::aboutToShow, copy_, &TListViewAction::UpdateFromFocus);
    for (QMenu* menu : {file, edit, help}) {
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
    DecompressMenuItem = popupMenu_->addAction(QStringLiteral("&DECOMPRESS"));
    DecompressMenuItem->setObjectName(QStringLiteral("DecompressMenuItem"));
    DecompressMenuItem->setData(-1);
    SetHint(DecompressMenuItem, QStringLiteral("Decompress selected items"));
    EstimateMenuItem = popupMenu_->addAction(QStringLiteral("&ESTIMATE"));
    EstimateMenuItem->setObjectName(QStringLiteral("EstimateMenuItem"));
    SetHint(EstimateMenuItem, QStringLiteral("Estimate the saving of compressing the selected items"));
    connect(EstimateMenuItem, &QAction::triggered, this, &TMainForm::EstimateMenuItemClick);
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
    (void)EnableBackupPrivilege();
    if (firstArgument_)
        StartScan(*firstArgument_);
    else
        ScanAction->trigger();
    list_->SetSortColumn(1);
    list_->SetSortDirection(sdDescending);
}

void TMainForm::FormClose(bool& accept)
{
    if (accept)
        StopScanForGood();
}

// Closing: the worker is told to give up its walk at once and the window waits
// for it, serving what it hands over meanwhile, so no worker outlives the
// window or writes to it afterwards.
void TMainForm::StopScanForGood()
{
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
        StartScan(folder_);
        break;
    case Qt::Key_F1:
        ShowHelpFile();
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
    sink_->Serve(Message.Handoff);
}

// ---------------------------------------------------------------------------

void TMainForm::StartScan(const std::string& Path)
{
    if (Path.empty())
        return;
    SetCursorState(CursorState::Hourglass);
    try {
        folder_ = IncludeTrailingChar(Path, '/');
        // A worker may be waiting in a hand-off right now; serving them here
        // keeps this wait from blocking it. Its rows go with the others below.
        while (std::shared_ptr<TScan> old = ActiveScan()) {
            old->Terminate();
            old.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sink_->ServePending();
        }
        ClearRows();
        std::shared_ptr<TScan> scan = TScan::Create(folder_, sink_);
        SetActiveScan(scan);
        scan->SetOnTerminate([this] { ThreadTerminated(); });
        scan->Resume();
    } catch (...) {
    }
    SetCursorState(CursorState::AppStarting);
    ShowPathInfo(folder_);
}

void TMainForm::ShowPathInfo(const std::string& Path)
{
    const QString path = FromBytes(Path);
    pathLabel_->setText(path);
    pathLabel_->adjustSize();
    setWindowTitle(kTitle + QStringLiteral(" - ") + path);
    densora::platform::VolumeInfo info;
    (void)densora::platform::QueryVolume(Path.empty() ? std::string("/") : Path, info);
    if (EstimateMenuItem)
        EstimateMenuItem->setVisible(info.supportsCompression);
    const QString support = info.supportsCompression ? QStringLiteral("Supports file based compression")
                                                     : QStringLiteral("Doesn't support file based compression!!");
    statusPanel_->setText(QStringLiteral("File System") + QStringLiteral(": ") + FromBytes(info.name)
                          + QStringLiteral("    (") + support + QStringLiteral(")"));
    statusPanel_->repaint();
}

void TMainForm::UpdateStatus()
{
    if (std::shared_ptr<TScan> scan = ActiveScan()) {
        const std::int64_t total = scan->TotalSize();
        const std::int64_t onDisk = scan->TotalCompressedSize();
        sizeLabel_->setText(QString::fromStdString(FormatByteSize(0, total)));
        compressedLabel_->setText(QString::fromStdString(FormatByteSize(0, onDisk)));
        ratioLabel_->setText(QString::fromStdString(SavingText(total, onDisk)));
        for (QLabel* l : {sizeLabel_, compressedLabel_, ratioLabel_})
            l->adjustSize();
        statusPanel_->setText(FromBytes(scan->CurrentPath()));
        statusPanel_->repaint();
        return;
    }
    if (!hint_.isEmpty()) {
        statusPanel_->setText(hint_);
        statusPanel_->repaint();
    } else {
        ShowPathInfo(folder_);
    }
}

void TMainForm::ThreadTerminated()
{
    UpdateStatus();
    SetCursorState(CursorState::Normal);
}

void TMainForm::RefreshActionExecute()
{
    StartScan(folder_);
}

void TMainForm::ScanActionExecute()
{
    const QString folder = BrowseForFolder ? BrowseForFolder() : QString();
    if (!folder.isEmpty())
        StartScan(folder.toLocal8Bit().toStdString());
}

void TMainForm::ReademFileActionExecute()
{
    ShowHelpFile();
}

QStringList TMainForm::HelpFileCandidates() const
{
    const QString dir = QCoreApplication::applicationDirPath();
    return {dir + QStringLiteral("/Densora.html"), dir + QStringLiteral("/../share/densora/Densora.html")};
}

void TMainForm::ShowHelpFile()
{
    for (const QString& candidate : HelpFileCandidates()) {
        const QFileInfo info(candidate);
        if (info.isFile()) {
            if (OpenUrl)
                OpenUrl(QUrl::fromLocalFile(info.canonicalFilePath()));
            return;
        }
    }
}

// ---------------------------------------------------------------------------

std::string TMainForm::RowName(const TListItem* item)
{
    if (!item)
        return {};
    if (item->Data)
        return reinterpret_cast<const TRowTexts*>(item->Data)->Caption;
    return item->Caption.toLocal8Bit().toStdString();
}

std::unique_ptr<TListItem> TMainForm::MakeRow(std::unique_ptr<TNewItemData> item)
{
    auto row = std::make_unique<TListItem>();
    row->ImageIndex = item->IconIndex;
    row->Caption = FromBytes(item->Name);
    auto [sizeText, onDiskText] = FormatSizePair(item->Size, item->CompressedSize);
    std::string saving = SavingText(item->Size, item->CompressedSize);
    row->SubItems << QString::fromStdString(sizeText) << QString::fromStdString(onDiskText)
                  << QString::fromStdString(saving);
    int state = 0;
    if (item->Size > item->CompressedSize)
        state = item->Compressed ? kCompressedAttr : kSmallerOnDisk;
    else
        state = item->Compressed ? kCompressedAttr : 0;
    if (item->IsFolder)
        state += kFolder;
    row->StateIndex = state;
    switch (state & 3) {
    case 0:
        row->TextColor = QApplication::palette().color(QPalette::WindowText);
        break;
    case 1:
        row->TextColor = QColor(0, 0, 128);
        break;
    case 2:
        row->TextColor = QColor(0, 0, 255);
        break;
    default:
        break; // the list's own colour
    }
    TRowTexts& texts = rowTexts_.emplace_back();
    texts.Caption = std::move(item->Name);
    texts.SizeText = std::move(sizeText);
    texts.OnDiskText = std::move(onDiskText);
    texts.RatioText = std::move(saving);
    texts.IsFolder = item->IsFolder;
    row->Data = reinterpret_cast<quintptr>(&texts);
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
    std::vector<std::unique_ptr<TListItem>> rows;
    rows.reserve(items.size());
    for (auto& item : items)
        if (item)
            rows.push_back(MakeRow(std::move(item)));
    items.clear();
    list_->InsertSorted(std::move(rows));
}

void TMainForm::ClearRows()
{
    list_->Clear();
    rowTexts_.clear();
}
