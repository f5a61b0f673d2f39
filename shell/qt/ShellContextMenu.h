#pragma once
// The shell's own context menu handler for a selection of file-system
// entries: it fills a Qt menu with its entries (Open, Open With, Open
// Containing Folder, Copy, Copy Path, Move to Trash, Rename, Properties),
// numbered from the first identifier it is given, tells each entry's verb and
// help text by offset, and carries an entry out by offset.
#include "shell/DesktopActions.h"
#include "shell/DesktopLauncher.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace densora::shell {

// Flags of QueryContextMenu, with the platform's values.
inline constexpr unsigned CMF_EXPLORE = 0x4;
inline constexpr unsigned CMF_CANRENAME = 0x10;
// Kinds of GetCommandString.
inline constexpr unsigned GCS_VERBA = 0;
inline constexpr unsigned GCS_HELPTEXTW = 5;

// The questions and messages of the shell's entries; replaceable so that a
// test can answer them.
struct TShellPrompts final {
    // Yes (true) or no.
    std::function<bool(QWidget* owner, const QString& title, const QString& text)> Confirm;
    // The new name's bytes; nothing when cancelled.
    std::function<std::optional<std::string>(QWidget* owner, const std::string& oldName)> AskNewName;
    std::function<void(QWidget* owner, const QString& text)> ShowError;
    std::function<void(QWidget* owner, const std::string& path)> ShowProperties;

    // Message boxes, an input dialog and the properties dialog.
    [[nodiscard]] static TShellPrompts Default();
};

class TShellContextMenu final {
public:
    // Open asks before opening more entries than this at once.
    static constexpr std::size_t kOpenWithoutAsking = 10;
    // paths: the selected entries' exact paths, without trailing "/" (the
    // root excepted).
    TShellContextMenu(std::vector<std::string> paths, QWidget* owner, std::shared_ptr<DesktopLauncher> launcher,
                      TShellPrompts prompts);
    ~TShellContextMenu();
    TShellContextMenu(const TShellContextMenu&) = delete;
    TShellContextMenu& operator=(const TShellContextMenu&) = delete;

    // Inserts the entries before position indexMenu of the menu's top-level
    // items, numbered firstCommand + offset; false when they do not fit
    // below lastCommand.
    bool QueryContextMenu(QMenu* menu, int indexMenu, int firstCommand, int lastCommand, unsigned flags);
    // The verb (GCS_VERBA) or the help text (GCS_HELPTEXTW) of an entry;
    // false for an offset without an entry.
    bool GetCommandString(int offset, unsigned type, std::string& text) const;
    // Carries the entry out; false when it failed (the user was told why)
    // or was declined.
    bool InvokeCommand(int offset);

    [[nodiscard]] const std::vector<std::string>& Paths() const noexcept { return paths_; }

private:
    struct Entry {
        std::string verb;
        std::string help;
        std::function<bool()> run;
    };
    bool Open();
    bool OpenWith(const std::string& appId);
    bool OpenContainingFolder();
    bool Copy();
    bool CopyPath();
    bool MoveToTrash();
    bool Rename();
    bool Properties();
    void Fail(const QString& text) const;

    std::vector<std::string> paths_;
    QWidget* owner_;
    std::shared_ptr<DesktopLauncher> launcher_;
    TShellPrompts prompts_;
    std::vector<Entry> entries_;
};

// A path's bytes as display text (the locale's decoding; bytes that do not
// decode show as replacement characters).
[[nodiscard]] QString DisplayPath(const std::string& path);

} // namespace densora::shell
