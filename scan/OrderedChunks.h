#pragma once
// Work on the entries of one large folder, shared by the calling thread and
// one helper thread, and used in listing order. A folder of a million files
// spends most of its time in one stat call per file: a second thread halves
// that, and the rows still leave in the order the folder lists them.
#include <atomic>
#include <cstddef>
#include <functional>

namespace densora::scan {

// look(chunk, slot) prepares one chunk in the storage `slot` (0 .. slots-1);
// it runs on the calling thread or on the helper, at most `slots` chunks ahead
// of the one in use. use(chunk, slot, looked) runs on the calling thread only,
// for chunk 0, 1, 2 … in turn; looked is false when look failed (threw) on the
// helper, so that the caller can count the chunk as not measured. A look that
// throws on the calling thread ends the run and the exception goes on, after
// the helper has stopped. Once stop is set, no further chunk is started.
// With one chunk or none, no thread is started.
void RunOrderedChunks(std::size_t chunks, std::size_t slots,
                      const std::function<void(std::size_t chunk, std::size_t slot)>& look,
                      const std::function<void(std::size_t chunk, std::size_t slot, bool looked)>& use,
                      const std::atomic<bool>& stop);

} // namespace densora::scan
