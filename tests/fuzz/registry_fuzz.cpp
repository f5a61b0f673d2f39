// Damaged or hostile hive files: parsing must neither crash nor hang, and
// whatever parses must come back unchanged through the writer.
#include "voxutils/settings/RegistryFormat.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace densora::voxutils::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ParseResult first = ParseHive(text);
    if (first.Ok) {
        const std::string written = SerializeHive(first.Root);
        const ParseResult second = ParseHive(written);
        if (!second.Ok || !(second.Root == first.Root))
            std::abort();
        if (SerializeHive(second.Root) != written)
            std::abort();
    } else if (first.ErrorLine <= 0 || first.ErrorText.empty()) {
        std::abort();
    }

    // Any byte string survives the trip through UTF-16.
    const auto back = Utf16ToBytes(BytesToUtf16(text));
    if (!back || *back != text)
        std::abort();
    return 0;
}
