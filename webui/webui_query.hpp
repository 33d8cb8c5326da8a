#pragma once
// Reading the web API's query arguments. Free functions without state, safe from
// any thread.
#include <cstddef>
#include <map>
#include <string>

// One argument as the server library reads it: the name matched without regard
// to case (at the start or after "&"), the value URL-decoded ("+" as space).
// `capacity` is the reader's buffer size, so the value may have at most
// capacity - 1 bytes. False when the argument is absent, empty or too long (or
// `query` is null).
bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out);

// Every "name=value" piece of the query, the value URL-decoded ("+" as space; an
// invalid escape ends the value). Pieces without "=" or with an empty value are
// skipped; a later piece of the same name replaces an earlier one.
std::map<std::string, std::string> parse_query_args(const std::string& query);

// Leading decimal digits (after blanks and a sign) as a C atoi reads them,
// clamped to the int range; 0 when there are none.
int leading_int(const std::string& text);
