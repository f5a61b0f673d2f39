#pragma once
// An identifier list's bytes as a comparable value.
#include "shell/IdList.h"

#include <vector>

namespace densora::shell::test {

using Bytes = std::vector<unsigned char>;

inline Bytes BytesOf(const ItemIdList* list)
{
    const auto span = IDListBytes(list);
    return Bytes(span.begin(), span.end());
}

} // namespace densora::shell::test
