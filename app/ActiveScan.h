#pragma once
// ActiveScan: the window's reference to its one running scan worker, or null.
// It belongs to the window's side; the worker knows nothing of it and clears
// it only through the hook that SetActiveScan gives it.
#include "scan/ScanThread.h"

#include <memory>

// The one running scan, or null. A reader holds the worker alive for as long
// as it keeps the returned pointer.
[[nodiscard]] std::shared_ptr<TScan> ActiveScan();
// Makes scan the active one (null: none). The worker clears it when it has
// finished, unless another scan has been made active meanwhile.
void SetActiveScan(std::shared_ptr<TScan> scan);
