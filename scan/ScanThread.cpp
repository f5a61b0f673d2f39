#include "scan/ScanThread.h"

// Placeholder: the worker replaces this file.
struct TScan::Impl {
    std::string path;
};
std::shared_ptr<TScan> TScan::Create(std::string Path, std::shared_ptr<TScanSink>)
{
    return std::shared_ptr<TScan>(new TScan(std::move(Path), nullptr));
}
TScan::TScan(std::string path, std::shared_ptr<TScanSink>) : d(new Impl{std::move(path)}) {}
TScan::~TScan() = default;
void TScan::SetOnTerminate(std::function<void()>) {}
void TScan::Resume() {}
void TScan::Terminate() noexcept {}
bool TScan::Terminated() const noexcept { return false; }
void TScan::Abandon() noexcept {}
bool TScan::Finished() const noexcept { return true; }
void TScan::WaitFor() {}
const std::string& TScan::Path() const noexcept { return d->path; }
std::int64_t TScan::TotalSize() const noexcept { return 0; }
std::int64_t TScan::TotalCompressedSize() const noexcept { return 0; }
std::string TScan::CurrentPath() const { return {}; }
void TScan::GetFolderSize(const std::string&, std::int64_t&, std::int64_t&, std::int32_t) {}
std::shared_ptr<TScan> ActiveScan() { return nullptr; }
void SetActiveScan(std::shared_ptr<TScan>) {}
void SetIconSource(std::shared_ptr<TIconSource>) {}
