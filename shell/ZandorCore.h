#pragma once
// The state of a shell folder component: a current folder and in it one
// current object (or a list of selected names), with the filter that
// enumeration applies. The window half (TZandor, shell/qt) adds the owner's
// window and the context menu; everything here speaks only to the shell
// namespace interface and the path routines.
#include "shell/IdList.h"
#include "shell/ShellFolder.h"
#include "shell/ShellPaths.h"
#include "shell/SpecialFolder.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace densora::shell {

// The error of the shell components; carries only its message text.
class EZandorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kZandorVersionSuffix = " V5.52";

class TZandorCore {
public:
    // Starts at the computer folder. Throws the start-up error of the shell
    // components when there is no desktop.
    TZandorCore();
    virtual ~TZandorCore();
    TZandorCore(const TZandorCore&) = delete;
    TZandorCore& operator=(const TZandorCore&) = delete;

    // Published settings.
    [[nodiscard]] std::string Filter() const;
    void SetFilter(const std::string& value);
    [[nodiscard]] std::string Folder(); // may turn a linked folder into its target
    void SetFolder(const std::string& value);
    [[nodiscard]] std::string ObjectName();
    void SetObjectName(const std::string& value);
    [[nodiscard]] bool FileSystemOnly() const noexcept { return fileSystemOnly_; }
    void SetFileSystemOnly(bool on) noexcept { fileSystemOnly_ = on; }
    [[nodiscard]] bool ShowErrorMessages() const noexcept { return showErrorMessages_; }
    void SetShowErrorMessages(bool on) noexcept { showErrorMessages_ = on; }
    [[nodiscard]] bool ShowContextMenuOnTop() const noexcept { return showContextMenuOnTop_; }
    void SetShowContextMenuOnTop(bool on) noexcept { showContextMenuOnTop_ = on; }
    [[nodiscard]] TFileNames& MultiObjects() noexcept { return multiObjects_; }
    [[nodiscard]] TVoxShellFolder SpecialFolder() const;
    // Writing SpecialFolder. As a property write it never throws: false when
    // the folder could not be selected (no such folder here, or it could
    // not be bound), with the reason in LastError().
    bool SetSpecialFolder(TVoxShellFolder folder);
    // Why the last SetSpecialFolder failed, or why the last NextObject
    // passed over an object or ended the walk early; empty after a success.
    [[nodiscard]] const std::string& LastError() const noexcept { return lastError_; }
    [[nodiscard]] std::string Version() const { return ClassName() + kZandorVersionSuffix; }

    // Position.
    void SetFolderIDList(const ItemIdList* list);
    bool SelectFolderItself();
    void SetObjectIDList(const ItemIdList* list);
    [[nodiscard]] UniqueIdList GetObjectIDList() const { return objectIDList_.Clone(); }
    // Owned by the component; valid until the object or folder changes.
    [[nodiscard]] const ItemIdList* GetAbsoluteIDList();
    void SetAbsoluteIDList(const ItemIdList* list);

    [[nodiscard]] WindowHandle GetOwnerWindow();
    [[nodiscard]] std::string GetDisplayName();
    [[nodiscard]] std::uint32_t GetObjectAttributes(std::uint32_t mask) const;
    bool NextObject();

    [[nodiscard]] TVoxShellFolder GetObjectSpecialFolder();
    [[nodiscard]] bool ObjectIsFolder() const;
    [[nodiscard]] bool ObjectMatchesFilter();

    // What the context menu and the folder dialog build on.
    [[nodiscard]] const std::string& FolderPath() const noexcept { return folderPath_; }
    [[nodiscard]] const ItemIdList* FolderIDList() const noexcept { return folderIDList_.get(); }
    [[nodiscard]] const ItemIdList* ObjectIDList() const noexcept { return objectIDList_.get(); }
    [[nodiscard]] const ShellFolderRef& FolderShellFolder() const noexcept { return folderShellFolder_; }
    [[nodiscard]] bool EnumerationRunning() const noexcept { return enumerator_ != nullptr; }
    [[nodiscard]] const std::vector<std::string>& Patterns() const noexcept { return patterns_; }

    // Reading from a stored form: between the two, writing SF_FILESYSTEMFOLDER
    // to SpecialFolder is ignored; afterwards the owner's window may own
    // what the shell shows.
    void BeginLoading() noexcept { loading_ = true; }
    void Loaded() noexcept
    {
        loading_ = false;
        isLoaded_ = true;
    }
    [[nodiscard]] bool IsLoaded() const noexcept { return isLoaded_; }

protected:
    // Stands on the given desktop in place of the process's own: a wrapper
    // around it that speaks the same lists (a test's way to make a folder
    // fail on purpose).
    explicit TZandorCore(ShellFolderRef desktop);

    [[nodiscard]] virtual std::string ClassName() const { return "TZandor"; }
    // The owner's window when the owner is a window; 0 otherwise.
    [[nodiscard]] virtual WindowHandle OwnerControlWindow() const { return 0; }
    // The application's window; 0 when there is none.
    [[nodiscard]] virtual WindowHandle ApplicationWindow() const { return 0; }

private:
    void DropEnumerator() noexcept { enumerator_.reset(); }
    bool TakeNextAfterFailure();

    ShellFolderRef desktop_;
    std::string folderPath_;
    UniqueIdList folderIDList_;
    ShellFolderRef folderShellFolder_;
    UniqueIdList objectIDList_;
    UniqueIdList absoluteIDList_;
    std::unique_ptr<IdEnumerator> enumerator_;
    bool fileSystemOnly_ = false;
    TFileNames multiObjects_;
    std::vector<std::string> patterns_;
    bool isLoaded_ = false;
    bool loading_ = false;
    std::string lastError_;
    bool showErrorMessages_ = true;
    bool showContextMenuOnTop_ = false;
};

} // namespace densora::shell
