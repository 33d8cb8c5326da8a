#pragma once
// Times as text. Free functions without state; any thread.
#include <ctime>
#include <string>

namespace pelmo::session {

// `t` in UTC as "YYYY-MM-DDTHH:MM:SS", the form stored install and add times
// use; empty when the time cannot be converted.
std::string utc_time_text(std::time_t t);

}  // namespace pelmo::session
