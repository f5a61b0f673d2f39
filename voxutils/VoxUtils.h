#pragma once
// Compression switches, the backup capability, folder tests and path helpers.
// Every routine answers with a Boolean and shows nothing. Paths are the file
// system's exact bytes; the separator is "/".
#include "platform/CompressionResult.h"

#include <string>

// Compress (Decompress false) or decompress one file or folder. A folder only
// changes its own setting, which new entries inherit.
bool SetCompression(const std::string& Path, bool Decompress);
// The folder itself first, then its files (and with Recursive its subfolders).
// A refused entry does not stop the walk: every other entry is still tried.
// True when the folder and every entry visited are in the asked state.
bool SetFolderCompression(const std::string& Path, bool Decompress, bool Recursive);

// The same two with what was refused (path and reason of each entry) added
// to Result, so that one Result can sum several calls. Options also choose
// whether data shared with a snapshot or another file is rewritten.
bool SetCompression(const std::string& Path, const densora::platform::CompressionOptions& Options,
                    densora::platform::CompressionResult& Result);
bool SetFolderCompression(const std::string& Path, const densora::platform::CompressionOptions& Options, bool Recursive,
                          densora::platform::CompressionResult& Result);

// "SeBackupPrivilege" maps to CAP_DAC_READ_SEARCH; true only when it is now
// effective. Other names: false. Affects the calling thread and the threads it
// starts afterwards, so call it before the scan starts.
bool EnablePrivilege(const std::string& Name);
bool EnableBackupPrivilege();

// Empty stays empty; Ch is appended unless Text already ends with it.
[[nodiscard]] std::string IncludeTrailingChar(const std::string& Text, char Ch);

// True for an existing folder. WideDirExists does not follow a final symbolic
// link (the compression commands never walk into a linked tree); DirExists
// follows it (it only decides whether an entry opens as a folder).
[[nodiscard]] bool WideDirExists(const std::string& Path);
[[nodiscard]] bool DirExists(const std::string& Path);

// The platform offers the compression service (always so on Linux).
[[nodiscard]] bool IsWinNT();
[[nodiscard]] bool IsWin2000OrLater();
