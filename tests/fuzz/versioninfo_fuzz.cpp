// Hostile input for the version lookup: the same bytes taken as a whole
// executable image (ELF or PE) and as a bare VS_VERSIONINFO block.
#include "voxutils/version/MemorySource.h"
#include "voxutils/version/VersionResource.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace densora::voxutils;
    const std::span<const std::uint8_t> bytes(data, size);

    const std::vector<std::uint8_t> found = FindVersionBlock(TMemorySource(bytes));
    for (const std::uint8_t kind : {1, 2, 3, 4})
        (void)VersionInfoTextFromBlock(kind, found);

    for (const std::uint8_t kind : {1, 2, 3, 4})
        (void)VersionInfoTextFromBlock(kind, bytes);
    for (const std::string_view path : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo",
                                        "\\StringFileInfo\\040704E4\\FileVersion", "a\\\\b\\c\\d\\e\\f\\g\\h\\i"}) {
        if (const auto v = VerQueryValue(bytes, path)) {
            // The value must lie inside the input.
            if (!v->Bytes.empty() && (v->Bytes.data() < data || v->Bytes.data() + v->Bytes.size() > data + size))
                __builtin_trap();
        }
        (void)VerQueryText(bytes, path);
    }
    return 0;
}
