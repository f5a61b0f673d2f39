#pragma once
// The version texts the build derives from the project's one version number,
// read back from the top CMakeLists.txt: {product "1.0", file "1.0.0.0"}.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <utility>

namespace densora::test {

inline std::pair<std::string, std::string> ProjectVersions()
{
    std::ifstream in(std::string(DENSORA_SOURCE_DIR) + "/CMakeLists.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(text, m,
                           std::regex(R"(project\s*\(\s*Densora\s+VERSION\s+(\d+)\.(\d+)(?:\.(\d+))?(?:\.(\d+))?)")))
        return {};
    const auto part = [&](int i) { return m[i].matched ? m[i].str() : std::string("0"); };
    return {part(1) + "." + part(2), part(1) + "." + part(2) + "." + part(3) + "." + part(4)};
}

} // namespace densora::test
