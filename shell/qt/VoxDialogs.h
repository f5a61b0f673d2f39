#pragma once
// The folder selection dialog as a component: its owner sets the root, the
// options, the prompt, the captions and the position, runs it with Execute
// and reads the chosen folder from Path. The component remembers its last
// selection (a path or a special folder) and opens on it next time.
#include "shell/ShellFolder.h"
#include "shell/SpecialFolder.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace densora::shell {

struct TBrowseSelection;

enum TVoxBrowseFlag : std::uint8_t {
    bfNewDialogStyle,
    bfFileSystemOnly,
    bfBrowseIncludeFiles,
    bfEditBox,
    bfBrowseForComputer,
};

// A set of TVoxBrowseFlag, stored as one byte with bit n for the n-th member.
class TVoxBrowseFlags final {
public:
    constexpr TVoxBrowseFlags() noexcept = default;
    constexpr TVoxBrowseFlags(std::initializer_list<TVoxBrowseFlag> flags) noexcept
    {
        for (TVoxBrowseFlag f : flags)
            bits_ = static_cast<std::uint8_t>(bits_ | Bit(f));
    }
    [[nodiscard]] static constexpr TVoxBrowseFlags FromByte(std::uint8_t byte) noexcept
    {
        TVoxBrowseFlags f;
        f.bits_ = static_cast<std::uint8_t>(byte & 0x1F);
        return f;
    }
    [[nodiscard]] constexpr std::uint8_t Byte() const noexcept { return bits_; }
    [[nodiscard]] constexpr bool Contains(TVoxBrowseFlag f) const noexcept { return (bits_ & Bit(f)) != 0; }
    constexpr void Include(TVoxBrowseFlag f) noexcept { bits_ = static_cast<std::uint8_t>(bits_ | Bit(f)); }
    constexpr void Exclude(TVoxBrowseFlag f) noexcept { bits_ = static_cast<std::uint8_t>(bits_ & ~Bit(f)); }
    friend constexpr bool operator==(TVoxBrowseFlags a, TVoxBrowseFlags b) noexcept = default;

private:
    static constexpr std::uint8_t Bit(TVoxBrowseFlag f) noexcept { return static_cast<std::uint8_t>(1u << f); }
    std::uint8_t bits_ = 0;
};

// The rules an option set is kept to: an edit box needs the new dialog
// style; browsing for computers has no new style; without the new style
// there is no edit box.
[[nodiscard]] TVoxBrowseFlags NormaliseBrowseOptions(TVoxBrowseFlags options) noexcept;
// The folder browser's flag bits (BIF_…) for an option set.
[[nodiscard]] unsigned BrowseFlagsOf(TVoxBrowseFlags options) noexcept;

// The remembered folder of the process: the Path a new dialog component
// starts with; the last folder confirmed in any of them.
[[nodiscard]] const std::string& LastFolder();

using TNotifyEvent = std::function<void(QObject* sender)>;

// A dialog component: run with Execute, announced by OnShow and OnClose.
class TVoxBaseDialog : public QObject {
    Q_OBJECT
public:
    explicit TVoxBaseDialog(QObject* owner = nullptr) : QObject(owner) {}
    [[nodiscard]] virtual bool Execute() = 0;

    TNotifyEvent OnShow;
    TNotifyEvent OnClose;
};

class TVoxBaseBrowseDialog : public TVoxBaseDialog {
    Q_OBJECT
public:
    explicit TVoxBaseBrowseDialog(QObject* owner = nullptr);
    ~TVoxBaseBrowseDialog() override;

    // True when the user confirmed a selection that is an existing folder;
    // Path then holds it. A cancel, or a confirmed item that is no folder
    // (the computer, the trash, a file), returns false; a cancel leaves Path,
    // SelectedSpecialFolder and LastFolder as they were before the run.
    [[nodiscard]] bool Execute() override;
    [[nodiscard]] bool DoExecute(WindowHandle parent);
    // The window that owns the dialog: the first window up the component's
    // owners (through owners that are widgets inside a window), else the
    // application's main window.
    [[nodiscard]] static WindowHandle GetDialogParent(const QObject* component);

    // Answers the dialog's notifications; always 0.
    virtual int BrowseCallback(WindowHandle wnd, unsigned msg, std::intptr_t param, std::intptr_t data);
    // Selection requests to an open dialog (wnd); they land once the tree
    // has the folders on the way.
    void SelectIDList(WindowHandle wnd, const ItemIdList* list);
    void SelectPath(WindowHandle wnd, const std::string& path);
    void SelectSpecialFolder(WindowHandle wnd, TVoxShellFolder folder);
    void EnableOK(bool enable);
    void UpdatePosition();
    static void CenterWindowOnScreen(WindowHandle wnd);

    // Properties.
    [[nodiscard]] TVoxBrowseFlags Options() const noexcept { return options_; }
    void SetOptions(TVoxBrowseFlags options);
    [[nodiscard]] const std::string& RootedAtFileSystemFolder() const noexcept { return rootedAtFileSystemFolder_; }
    void SetRootedAtFileSystemFolder(const std::string& path);
    [[nodiscard]] const std::string& Title() const noexcept { return title_; }
    void SetTitle(const std::string& title) { title_ = title; }
    [[nodiscard]] TVoxShellFolder RootedAt() const noexcept { return rootedAt_; }
    void SetRootedAt(TVoxShellFolder folder) noexcept { rootedAt_ = folder; }
    [[nodiscard]] const std::string& Path() const noexcept { return path_; }
    void SetPath(const std::string& path) { path_ = path; }
    [[nodiscard]] std::int32_t DialogLeft() const;
    void SetDialogLeft(std::int32_t left);
    [[nodiscard]] std::int32_t DialogTop() const;
    void SetDialogTop(std::int32_t top);
    [[nodiscard]] const std::string& WindowTitle() const noexcept { return windowTitle_; }
    void SetWindowTitle(const std::string& title);
    [[nodiscard]] const std::string& DialogButtonCaption() const noexcept { return dialogButtonCaption_; }
    void SetDialogButtonCaption(const std::string& caption);
    [[nodiscard]] TVoxShellFolder SelectedSpecialFolder() const noexcept { return selectedSpecialFolder_; }
    [[nodiscard]] WindowHandle DialogHandle() const noexcept { return dialogHandle_; }

    TNotifyEvent OnChange;

private:
    static int CallbackProc(WindowHandle wnd, unsigned msg, std::intptr_t param, std::intptr_t data);

    std::string path_;
    std::string title_;
    TVoxShellFolder rootedAt_ = SF_DESKTOP;
    WindowHandle dialogHandle_ = 0;
    TVoxShellFolder selectedSpecialFolder_ = SF_FILESYSTEMFOLDER;
    std::int32_t dialogTop_ = -1;
    std::int32_t dialogLeft_ = -1;
    std::string windowTitle_;
    std::string dialogButtonCaption_;
    TVoxBrowseFlags options_{bfNewDialogStyle};
    std::string rootedAtFileSystemFolder_;
};

class TVoxBrowseForFolder : public TVoxBaseBrowseDialog {
    Q_OBJECT
public:
    explicit TVoxBrowseForFolder(QObject* owner = nullptr) : TVoxBaseBrowseDialog(owner) {}
};

} // namespace densora::shell
