#pragma once
// gzip bodies for tests of HTTP clients: a plain compression, and a "bomb" that
// inflates to far more than it weighs. Free functions, any thread.
#include <cstddef>
#include <string>
#include <string_view>

std::string gzip_compress(std::string_view data);
// `inflated_size` zero bytes, compressed (about a thousandth of that size).
std::string gzip_bomb(std::size_t inflated_size);
