// The connectivity-check URL that groups without a URL of their own test
// against. The control channel's set-up request replaces it before the
// configuration is parsed.
#pragma once

#include <string>

namespace tarvok::constant {

inline constexpr const char* kBuiltinTestURL = "https://www.gstatic.com/generate_204";

// Thread-safe; the built-in URL until set.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace tarvok::constant
