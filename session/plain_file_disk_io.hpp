#pragma once
// The engine's disk I/O with one change: files are never created executable.
// A torrent may mark files with the executable attribute, and the engine would
// create them with the execute bit; what peers send must never be runnable by
// being downloaded. Everything else is the engine's default disk I/O.
// Built by the session on its own thread; the engine's thread rules apply.
#include <libtorrent/session_params.hpp>

// The default disk I/O, wrapped as above.
lt::disk_io_constructor_type plain_file_disk_io_constructor();
