#pragma once
// Texts out of a module's version resource (VS_VERSIONINFO).
#include <cstdint>
#include <string>

// Kind 1: file version; 2: product version (else file version); 3: product
// version + "   (" + file version + ")" (only the file version when the product
// version is missing); 4: company name (else file version). An empty module path
// means the running program. Empty when nothing can be read.
[[nodiscard]] std::string GetVersionInfoText(std::uint8_t Kind, const std::string& ModulePath);
// Full path of the running program's own executable.
[[nodiscard]] std::string GetOwnModuleFileName();
