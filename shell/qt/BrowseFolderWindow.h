#pragma once
// The folder browser of the shell: a modal dialog with a prompt, a folder
// tree over the shell namespace (filled lazily, folder by folder), an
// optional edit box and OK / Cancel. Its owner talks to it the way the
// platform's folder browser is talked to: a callback with the initialise and
// selection-changed notifications, and requests to select an item, enable OK,
// and set the caption and the OK button's text.
//
// Everything that touches the file system (listing a folder, parsing a typed
// path, finding a special folder, telling whether a selection is an existing
// folder) runs on the thread pool; the window's thread only ever waits for
// events. A selection change is therefore announced once the dialog knows the
// selection's path, and the OK button stays disabled while it does not.
#include "shell/IdList.h"
#include "shell/ShellFolder.h"
#include "shell/SpecialFolder.h"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace densora::shell {

// The platform's flag values, so that a stored option set means the same.
inline constexpr unsigned BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr unsigned BIF_EDITBOX = 0x0010;
inline constexpr unsigned BIF_NEWDIALOGSTYLE = 0x0040;
inline constexpr unsigned BIF_BROWSEFORCOMPUTER = 0x1000;
inline constexpr unsigned BIF_BROWSEINCLUDEFILES = 0x4000;

// Notifications to the callback.
inline constexpr unsigned BFFM_INITIALIZED = 1;
inline constexpr unsigned BFFM_SELCHANGED = 2;

// A selection as the dialog worked it out (off the window's thread).
struct TBrowseSelection final {
    UniqueIdList list; // absolute
    std::string path;  // its file-system path; empty when it has none
    TVoxShellFolder specialFolder = SF_FILESYSTEMFOLDER;
    bool isFolder = false; // path names an existing folder
    // For an item without a path: the name the shell folder component gives
    // it (its folder, else its own name, else its display name), or the
    // component's error.
    std::string shellName;
    std::string shellError;
};

// wnd: the dialog; msg: BFFM_INITIALIZED (param 0) or BFFM_SELCHANGED (param:
// a const TBrowseSelection*, valid during the call); data: the caller's.
using BrowseCallbackProc = int (*)(WindowHandle wnd, unsigned msg, std::intptr_t param, std::intptr_t data);

struct TBrowseInfo final {
    WindowHandle owner = 0;
    // The root: the folder at rootPath when that names an existing folder,
    // else the special folder rootedAt.
    TVoxShellFolder rootedAt = SF_DESKTOP;
    std::string rootPath;
    QString title; // the prompt above the tree
    unsigned flags = 0;
    BrowseCallbackProc callback = nullptr;
    std::intptr_t data = 0;
};

class TBrowseFolderWindow final : public QDialog {
    Q_OBJECT
public:
    explicit TBrowseFolderWindow(const TBrowseInfo& info, QWidget* parent = nullptr);
    ~TBrowseFolderWindow() override;

    [[nodiscard]] WindowHandle Handle();
    // Announces BFFM_INITIALIZED, runs modally and returns the confirmed
    // selection, or null when the user cancelled.
    [[nodiscard]] std::unique_ptr<TBrowseSelection> Run();

    // What the owner may ask of an open dialog. A selection request lands
    // once the tree has the folders on the way to it; a path or special
    // folder that does not resolve leaves the selection as it is.
    void SetSelectionIDList(const ItemIdList* list);
    void SetSelectionPath(const std::string& path);
    void SetSelectionSpecialFolder(TVoxShellFolder folder);
    void EnableOK(bool enable);
    void SetOkCaption(const QString& caption);

    // The selection as last announced (null before the first).
    [[nodiscard]] const TBrowseSelection* Selection() const noexcept { return current_.get(); }

    [[nodiscard]] QTreeWidget* Tree() const noexcept { return tree_; }
    [[nodiscard]] QLabel* Prompt() const noexcept { return prompt_; }
    [[nodiscard]] QLineEdit* EditBox() const noexcept { return edit_; }
    [[nodiscard]] QPushButton* OkButton() const noexcept { return ok_; }
    // Why OK is off, or what went wrong, in a line under the tree.
    [[nodiscard]] QLabel* Note() const noexcept { return note_; }
    // True while nothing is in flight: the tree's fills, a selection on its
    // way, the check of the current selection.
    [[nodiscard]] bool Idle() const noexcept;

    // One child of a folder as a fill brings it.
    struct Child {
        QByteArray list;
        QString name;
        bool folder = false;
        bool virtualItem = false; // computer, home, trash: kept in the shell's order
    };
    struct FillResult {
        std::vector<Child> children;
        int error = 0;
    };

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class FillState {
        None,
        Filling,
        Filled
    };

    void StartRoot();
    void RootReady(UniqueIdList root, const QString& name, const QString& error);
    QTreeWidgetItem* MakeItem(QTreeWidgetItem* parent, const QByteArray& list, const QString& name, bool folder);
    void Fill(QTreeWidgetItem* item);
    void Filled(const QByteArray& list, std::shared_ptr<FillResult> result);
    void AdvancePending();
    void CurrentItemChanged(QTreeWidgetItem* item);
    void Probe(const QByteArray& list);
    void Probed(std::shared_ptr<TBrowseSelection> selection, std::uint64_t ticket);
    void EditTyped(const QString& text);
    void ResolveAndSelect(std::string path, TVoxShellFolder folder, bool special);
    void Confirm();
    void MaybeConfirm();
    void UpdateOk();
    void Notify(unsigned msg, std::intptr_t param);

    TBrowseInfo info_;
    QLabel* prompt_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QLabel* note_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QPushButton* ok_ = nullptr;

    QByteArray root_; // the root's list bytes, empty until resolved
    bool rootFailed_ = false;
    int fills_ = 0;                   // in flight
    int resolving_ = 0;               // selection requests by path or special folder in flight
    std::uint64_t resolveTicket_ = 0; // the newest selection request
    QByteArray pending_;              // a selection on its way, as list bytes
    std::unique_ptr<TBrowseSelection> current_;
    std::uint64_t probeTicket_ = 0; // the newest check; older answers are stale
    bool probing_ = false;
    std::uint64_t parseTicket_ = 0;
    bool parsing_ = false;
    bool typedInvalid_ = false;
    bool ownerEnabledOk_ = true;
    bool confirmWhenReady_ = false;
};

// Runs the dialog modally and returns the confirmed selection, or null when
// the user cancelled.
[[nodiscard]] std::unique_ptr<TBrowseSelection> BrowseForFolder(const TBrowseInfo& info);

// The open dialog behind a handle; null when there is none.
[[nodiscard]] TBrowseFolderWindow* BrowseWindowOfHandle(WindowHandle handle);

} // namespace densora::shell
