#pragma once
// FFmpeg's libraries are loaded when media is first used, not at start: with
// their own dependencies (codecs, TLS, X11, GLib, ...) they are about a hundred
// shared libraries whose loading, relocation and constructors made up half of an
// idle client's resident memory.
//
// The program calls FFmpeg's functions as its headers declare them and does not
// link FFmpeg: this library defines each function it uses, and the first call
// loads the libraries and then every call goes on to the real function. A call
// that finds them missing ends the process, as a missing library at start did, so
// callers that can answer otherwise ask `load_ffmpeg_libraries` first. Setting the
// log callback does not load them: the callback is kept and installed when they
// load.
//
// Any thread may call; the first load runs once, other callers wait for it.
#include <string>

namespace pelmo::media {

// Loads the libraries unless loaded; false with the reason in `error` when they
// cannot be (the reason stays the same on later calls).
bool load_ffmpeg_libraries(std::string* error = nullptr);

// Whether they are loaded; never loads them.
bool ffmpeg_libraries_loaded();

}  // namespace pelmo::media
