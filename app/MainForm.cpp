#include "app/MainForm.h"

#include "forms/AboutBox.h"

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
// Below this many rows a batch goes into the list at once.
constexpr std::size_t kDirectRows = 20000;
// How long rows of a large list may gather before they go in.
constexpr int kFlushDelayMs = 100;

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
        return reinterpret_cast<const TMainForm::TRowEntry*>(item->Data)->Texts;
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
    if (item1->Data && item2->Data && column >= 1 && column <= 3) {
        // The window's own rows: the numbers were read from the texts when
        // the rows were made; the same answer as ListCompareRows gives.
        using Entry = TMainForm::TRowEntry;
        const auto& x = *reinterpret_cast<const Entry*>(item1->Data);
        const auto& y = *reinterpret_cast<const Entry*>(item2->Data);
        const auto numbers = [](std::int32_t a, std::int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
        if (column == 3) {
            compare = numbers(x.RatioNumber, y.RatioNumber);
            return;
        }
        const char u1 = column == 1 ? x.SizeUnit : x.OnDiskUnit;
        const char u2 = column == 1 ? y.SizeUnit : y.OnDiskUnit;
        if (u1 == u2) {
            compare = column == 1 ? numbers(x.SizeNumber, y.SizeNumber) : numbers(x.OnDiskNumber, y.OnDiskNumber);
            return;
        }
        switch (u1) {
        case 'K': compare = -1; break;
        case 'M': compare = (u2 == 'G' || u2 == 'T') ? -1 : 1; break;
        case 'G': compare = u2 == 'T' ? -1 : 1; break;
        case 'T': compare = 1; break;
        default: compare = 0; break;
        }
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

    icons_ = TIconTable::Instance();
    SetIconSource(icons_);
    sink_ = std::make_shared<TWindowSink>(this, [this](TNewItemBatch&& items) { AddItems(std::move(items)); });
    flushTimer_ = new QTimer(this);
    flushTimer_->setSingleShot(true);
    connect(flushTimer_, &QTimer::timeout, this, &TMainForm::FlushRows);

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
        volumeKnown_ = false;
        std::shared_ptr<TScan> scan = TScan::Create(folder_, sink_);
        SetActiveScan(scan);
        std::weak_ptr<TScan> weak = scan;
        scan->SetOnTerminate([this, weak] {
            if (std::shared_ptr<TScan> self = weak.lock())
                volumeKnown_ = self->Volume(volume_);
            ThreadTerminated();
        });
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
    // The worker reads the volume (statfs and the mount table may hang on a
    // dead network mount, never on this thread); until it has, nothing is said.
    if (!volumeKnown_) {
        statusPanel_->setText(QStringLiteral("File System: "));
        statusPanel_->repaint();
        return;
    }
    const densora::platform::VolumeInfo& info = volume_;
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
    FlushRows();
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
        return reinterpret_cast<const TRowEntry*>(item->Data)->Texts.Caption;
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
    TRowEntry& entry = rowTexts_.emplace_back();
    TRowTexts& texts = entry.Texts;
    texts.Caption = std::move(item->Name);
    texts.SizeText = std::move(sizeText);
    texts.OnDiskText = std::move(onDiskText);
    texts.RatioText = std::move(saving);
    texts.IsFolder = item->IsFolder;
    const auto unitOf = [](const std::string& t) { return t.size() >= 2 ? t[t.size() - 2] : '\0'; };
    entry.SizeUnit = unitOf(texts.SizeText);
    entry.OnDiskUnit = unitOf(texts.OnDiskText);
    entry.SizeNumber = ExtractNumber(texts.SizeText);
    entry.OnDiskNumber = ExtractNumber(texts.OnDiskText);
    entry.RatioNumber = ExtractNumber(texts.RatioText);
    row->Data = reinterpret_cast<quintptr>(&entry);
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
    for (auto& item : items)
        if (item)
            pendingRows_.push_back(MakeRow(std::move(item)));
    items.clear();
    // A merge costs a pass over the whole list (and the view's layout of
    // it): a small list takes each batch at once; a large one gathers rows
    // for at least four times as long as the last merge took, so merging
    // never holds more than a fifth of the window's time and the fill stays
    // near linear.
    const std::size_t listed = static_cast<std::size_t>(list_->ItemCount());
    if (listed < kDirectRows) {
        FlushRows();
        return;
    }
    if (!flushTimer_->isActive()) {
        const auto wait = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(kFlushDelayMs),
                                                              std::chrono::duration_cast<std::chrono::milliseconds>(4 * lastMerge_));
        flushTimer_->start(wait);
    }
}

void TMainForm::FlushRows()
{
    flushTimer_->stop();
    if (pendingRows_.empty())
        return;
    std::vector<std::unique_ptr<TListItem>> rows;
    rows.swap(pendingRows_);
    const auto start = std::chrono::steady_clock::now();
    list_->InsertSorted(std::move(rows));
    // The view lays the whole list out again after a merge; done here, it is
    // done once and counted in the merge's time.
    list_->doItemsLayout();
    lastMerge_ = std::chrono::steady_clock::now() - start;
}

void TMainForm::ClearRows()
{
    flushTimer_->stop();
    pendingRows_.clear();
    list_->Clear();
    rowTexts_.clear();
}
