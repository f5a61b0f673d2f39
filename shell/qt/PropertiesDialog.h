#pragma once
// The properties of one entry: type, location, size, size on disk,
// compression state, modified time, owner and permissions. A folder's sizes
// are measured over its tree on a thread of their own, so the window never
// waits for a large tree.
#include <QDialog>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QLabel;

namespace densora::shell {

class TPropertiesDialog final : public QDialog {
    Q_OBJECT
public:
    TPropertiesDialog(std::string path, QWidget* parent = nullptr);
    ~TPropertiesDialog() override;

    // The value shown for a field ("Type", "Location", "Size", "Size on disk",
    // "Compression", "Modified", "Owner", "Permissions").
    [[nodiscard]] QString Field(const QString& name) const;

Q_SIGNALS:
    // A folder's tree has been measured and the sizes are shown.
    void Measured();

private:
    void ShowSizes(std::int64_t size, std::int64_t onDisk);

    std::string path_;
    QLabel* size_ = nullptr;
    QLabel* onDisk_ = nullptr;
    // Shared with the measuring thread, which outlives the dialog if it must.
    std::shared_ptr<std::atomic<bool>> alive_;
};

} // namespace densora::shell
