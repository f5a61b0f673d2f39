#include "voxutils/TextUtils.h"

namespace {

template <typename Char>
std::basic_string<Char> BeforeChar(std::basic_string_view<Char> text, Char ch)
{
    const auto at = text.find(ch);
    return std::basic_string<Char>(at == std::basic_string_view<Char>::npos ? text : text.substr(0, at));
}

} // namespace

std::string TextBeforeChar(std::string_view Text, char Ch)
{
    return BeforeChar(Text, Ch);
}

std::u16string TextBeforeChar(std::u16string_view Text, char16_t Ch)
{
    return BeforeChar(Text, Ch);
}
