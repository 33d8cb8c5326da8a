#pragma once
// Base64 for test requests ("Authorization: Basic ..."), made by OpenSSL so that
// it is independent of the decoder and encoder under test. Any thread.
#include <string>

std::string base64(const std::string& text);
