#pragma once
// Base64 (RFC 4648, with padding) for Basic credentials. Free function, any thread.
#include <string>
#include <string_view>

namespace pelmo {

std::string base64_encode(std::string_view bytes);

}  // namespace pelmo
