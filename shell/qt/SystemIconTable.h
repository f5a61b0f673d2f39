#pragma once
// The source of the system image list's icons, implemented by the window's
// side, which hands out the icon numbers for the scan's rows.
#include <QIcon>

namespace densora::shell {

// The process-wide icon table as the image list reads it. Its numbers are
// stable for the life of the process; new kinds only ever append.
class TSystemIconTable {
public:
    virtual ~TSystemIconTable() = default;
    // How many icons the table has now (any thread).
    [[nodiscard]] virtual int IconCount() const = 0;
    // The icon for a number, a null icon outside the table (window thread).
    [[nodiscard]] virtual QIcon IconAt(int index) = 0;
};

} // namespace densora::shell
