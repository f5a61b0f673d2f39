#include "shell/qt/VoxDialogs.h"

#include "shell/ZandorCore.h"
#include "shell/qt/BrowseFolderWindow.h"
#include "shell/qt/Zandor.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <exception>

namespace densora::shell {

namespace {

// Built on the first call, so a component constructed during another file's static initialisation
// already finds a valid string.
std::string& LastFolderText()
{
    static std::string folder;
    return folder;
}

QString Text(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

} // namespace

const std::string& LastFolder()
{
    return LastFolderText();
}

// The order of the rules settles conflicts. With bfEditBox and bfBrowseForComputer (byte 24), the
// first adds the new style (25), the second removes it (24) and the third drops the edit box,
// leaving 16.
TVoxBrowseFlags NormaliseBrowseOptions(TVoxBrowseFlags options) noexcept
{
    if (options.Contains(bfEditBox))
        options.Include(bfNewDialogStyle);
    if (options.Contains(bfBrowseForComputer))
        options.Exclude(bfNewDialogStyle);
    if (!options.Contains(bfNewDialogStyle))
        options.Exclude(bfEditBox);
    return options;
}

// Translated member by member, because the set's bits follow the enum order and not the BIF_
// values.
unsigned BrowseFlagsOf(TVoxBrowseFlags options) noexcept
{
    unsigned flags = 0;
    if (options.Contains(bfNewDialogStyle))
        flags |= BIF_NEWDIALOGSTYLE;
    if (options.Contains(bfFileSystemOnly))
        flags |= BIF_RETURNONLYFSDIRS;
    if (options.Contains(bfBrowseIncludeFiles))
        flags |= BIF_BROWSEINCLUDEFILES;
    if (options.Contains(bfEditBox))
        flags |= BIF_EDITBOX;
    if (options.Contains(bfBrowseForComputer))
        flags |= BIF_BROWSEFORCOMPUTER;
    return flags;
}

// ---------------------------------------------------------------------------

TVoxBaseBrowseDialog::TVoxBaseBrowseDialog(QObject* owner) : TVoxBaseDialog(owner), path_(LastFolder()) {}

TVoxBaseBrowseDialog::~TVoxBaseBrowseDialog() = default;

bool TVoxBaseBrowseDialog::Execute()
{
    return DoExecute(GetDialogParent(this));
}

WindowHandle TVoxBaseBrowseDialog::GetDialogParent(const QObject* component)
{
    // Starts at the component's owner, and the first owner that is no widget ends the walk, even
    // if a window stands above it.
    for (const QObject* owner = component ? component->parent() : nullptr; owner; owner = owner->parent()) {
        const auto* widget = qobject_cast<const QWidget*>(owner);
        if (!widget)
            break;
        if (widget->isWindow())
            return HandleOfWindow(const_cast<QWidget*>(widget));
    }
    return GetMainWindowHandle();
}

bool TVoxBaseBrowseDialog::DoExecute(WindowHandle parent)
{
    TBrowseInfo info;
    info.owner = parent;
    info.rootedAt = rootedAt_;
    info.rootPath = rootedAtFileSystemFolder_;
    info.title = Text(title_);
    info.flags = BrowseFlagsOf(options_);
    info.callback = &TVoxBaseBrowseDialog::CallbackProc;
    info.data = reinterpret_cast<std::intptr_t>(this);

    // The selection changes Path and SelectedSpecialFolder while the dialog
    // is open; a cancel puts them back.
    const std::string oldPath = path_;
    const TVoxShellFolder oldSpecial = selectedSpecialFolder_;

    // info is already filled, so a Title or root changed by OnShow waits for the next run, while
    // Path and the window captions are read at BFFM_INITIALIZED and still count. A cancel also
    // undoes a Path set here.
    if (OnShow)
        OnShow(this);
    std::unique_ptr<TBrowseSelection> chosen;
    // Held back so that the handle is cleared and OnClose runs before the caller sees the error.
    std::exception_ptr failure;
    try {
        chosen = BrowseForFolder(info);
        if (chosen) {
            path_ = chosen->path;
            selectedSpecialFolder_ = chosen->specialFolder;
            // No file-system path (the computer, the trash): the name the
            // shell folder component gives it, or its error for the caller.
            if (path_.empty() && !chosen->shellError.empty())
                throw EZandorError(chosen->shellError);
            if (path_.empty())
                path_ = chosen->shellName;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Also taken when BrowseForFolder throws. An error raised from shellError comes after a
    // choice, so the new selection stays.
    if (!chosen) {
        path_ = oldPath;
        selectedSpecialFolder_ = oldSpecial;
    }
    // Cleared before OnClose, so setters called from that handler only store their values.
    dialogHandle_ = 0;
    if (OnClose)
        OnClose(this);
    if (failure)
        std::rethrow_exception(failure);
    // Only a folder that exists is a result the caller can scan.
    if (!chosen || !chosen->isFolder)
        return false;
    // Reached only by a confirmed folder; a confirmed file leaves its path in Path but not here.
    LastFolderText() = path_;
    return true;
}

int TVoxBaseBrowseDialog::CallbackProc(WindowHandle wnd, unsigned msg, std::intptr_t param, std::intptr_t data)
{
    auto* self = reinterpret_cast<TVoxBaseBrowseDialog*>(data);
    return self ? self->BrowseCallback(wnd, msg, param, data) : 0;
}

int TVoxBaseBrowseDialog::BrowseCallback(WindowHandle wnd, unsigned msg, std::intptr_t param, std::intptr_t /*data*/)
{
    switch (msg) {
    case BFFM_INITIALIZED:
        // Must come first: UpdatePosition, EnableOK and the caption setters find the window
        // through this handle.
        dialogHandle_ = wnd;
        UpdatePosition();
        // A remembered special folder takes precedence over Path.
        if (selectedSpecialFolder_ != SF_FILESYSTEMFOLDER)
            SelectSpecialFolder(wnd, selectedSpecialFolder_);
        else
            SelectPath(wnd, path_);
        EnableOK(options_.Contains(bfFileSystemOnly) ? !path_.empty() : true);
        if (!windowTitle_.empty())
            SetWindowTitle(windowTitle_);
        if (!dialogButtonCaption_.empty())
            SetDialogButtonCaption(dialogButtonCaption_);
        break;
    case BFFM_SELCHANGED: {
        const auto* selection = reinterpret_cast<const TBrowseSelection*>(param);
        // Before BFFM_INITIALIZED a selection is not stored, as it would overwrite the Path the
        // dialog is to open on. OnChange is raised either way.
        if (dialogHandle_ != 0 && selection) {
            path_ = selection->path;
            selectedSpecialFolder_ = selection->specialFolder;
        }
        if (options_.Contains(bfFileSystemOnly))
            EnableOK(!path_.empty());
        if (OnChange)
            OnChange(this);
        break;
    }
    default:
        break;
    }
    return 0;
}

void TVoxBaseBrowseDialog::SelectIDList(WindowHandle wnd, const ItemIdList* list)
{
    if (TBrowseFolderWindow* window = BrowseWindowOfHandle(wnd))
        window->SetSelectionIDList(list);
}

void TVoxBaseBrowseDialog::SelectPath(WindowHandle wnd, const std::string& path)
{
    // Parsing the path touches the file system, so the dialog does it on its
    // worker and selects the list it gets (the computer for an empty path).
    if (TBrowseFolderWindow* window = BrowseWindowOfHandle(wnd))
        window->SetSelectionPath(path);
}

void TVoxBaseBrowseDialog::SelectSpecialFolder(WindowHandle wnd, TVoxShellFolder folder)
{
    if (TBrowseFolderWindow* window = BrowseWindowOfHandle(wnd))
        window->SetSelectionSpecialFolder(folder);
}

void TVoxBaseBrowseDialog::EnableOK(bool enable)
{
    if (TBrowseFolderWindow* window = BrowseWindowOfHandle(dialogHandle_))
        window->EnableOK(enable);
}

void TVoxBaseBrowseDialog::UpdatePosition()
{
    QWidget* window = WindowOfHandle(dialogHandle_);
    if (!window)
        return;
    // Both must be above zero. With Left 100 and Top still -1 the window is centred; setting Top
    // to 50 then moves it to (100, 50).
    if (dialogLeft_ > 0 && dialogTop_ > 0)
        window->move(dialogLeft_, dialogTop_);
    else
        CenterWindowOnScreen(dialogHandle_);
}

void TVoxBaseBrowseDialog::CenterWindowOnScreen(WindowHandle wnd)
{
    QWidget* window = WindowOfHandle(wnd);
    if (!window)
        return;
    // The screen the window is on (its owner's until it is shown).
    const QWidget* owner = window->parentWidget() ? window->parentWidget()->window() : window;
    QScreen* screen = owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    const QRect frame = window->frameGeometry();
    // The area's origin keeps the result on the right screen: a 400 × 500 frame on a 1920 × 1080
    // screen starting at x 1920 goes to (2680, 290).
    window->move(area.x() + area.width() / 2 - frame.width() / 2, area.y() + area.height() / 2 - frame.height() / 2);
}

void TVoxBaseBrowseDialog::SetOptions(TVoxBrowseFlags options)
{
    options_ = NormaliseBrowseOptions(options);
}

void TVoxBaseBrowseDialog::SetRootedAtFileSystemFolder(const std::string& path)
{
    rootedAtFileSystemFolder_ = path;
    rootedAt_ = SF_FILESYSTEMFOLDER;
}

// While the dialog is open this is its real position, including a move by the user, which is not
// written back to dialogLeft_.
std::int32_t TVoxBaseBrowseDialog::DialogLeft() const
{
    if (const QWidget* window = WindowOfHandle(dialogHandle_))
        return window->pos().x();
    return dialogLeft_;
}

void TVoxBaseBrowseDialog::SetDialogLeft(std::int32_t left)
{
    dialogLeft_ = left;
    UpdatePosition();
}

std::int32_t TVoxBaseBrowseDialog::DialogTop() const
{
    if (const QWidget* window = WindowOfHandle(dialogHandle_))
        return window->pos().y();
    return dialogTop_;
}

void TVoxBaseBrowseDialog::SetDialogTop(std::int32_t top)
{
    dialogTop_ = top;
    UpdatePosition();
}

void TVoxBaseBrowseDialog::SetWindowTitle(const std::string& title)
{
    windowTitle_ = title;
    if (QWidget* window = WindowOfHandle(dialogHandle_))
        window->setWindowTitle(Text(title));
}

void TVoxBaseBrowseDialog::SetDialogButtonCaption(const std::string& caption)
{
    dialogButtonCaption_ = caption;
    if (TBrowseFolderWindow* window = BrowseWindowOfHandle(dialogHandle_))
        window->SetOkCaption(Text(caption));
}

} // namespace densora::shell
