/*
 * Stands in for FFmpeg's shared libraries at link time. It defines, with C linkage, every FFmpeg
 * function the program calls, and each definition forwards through a table of pointers filled by
 * dlopen and dlsym on first use. One X-macro list drives three expansions: the table's slots,
 * their lookup at load, and the forwarding definitions. The load runs once behind a function-local
 * static and publishes the table through an atomic flag. It also installs any log callback set
 * before it, under a mutex shared with av_log_set_callback. A failed load is kept for later
 * callers, and a forwarded call after it ends the process.
 */
#include "media/ffmpeg_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace pelmo::media {

namespace {

using av_log_function = void (*)(void*, int, const char*, va_list);
using avio_packet_function = int (*)(void*, std::uint8_t*, int);
using avio_seek_function = std::int64_t (*)(void*, std::int64_t, int);

// Two levels so that the version macro expands before it is stringized: with a major of N,
// PELMO_FFMPEG_SONAME("avutil", N) yields the adjacent literals "lib" "avutil" ".so." "N", that is
// "libavutil.so.N".
#define PELMO_FFMPEG_TEXT(x) #x
#define PELMO_FFMPEG_SONAME(name, major) "lib" name ".so." PELMO_FFMPEG_TEXT(major)

// By the major versions of the headers compiled against: those are the ABI.
enum ffmpeg_library_index { avutil, swresample, avcodec, avformat };
// Kept in the enum's order, so an enum value indexes both this array and the handle array in
// open_ffmpeg_libraries.
const char* const ffmpeg_sonames[] = {
    PELMO_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    PELMO_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
    PELMO_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    PELMO_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
};

// Every FFmpeg function the program calls: library, result, name, parameter count
// and types. A definition below that does not match the header's declaration does
// not compile, and one missing from this list does not link.
#define PELMO_FFMPEG_FORWARDED(X)                                                                  \
  X(avutil, AVAudioFifo*, av_audio_fifo_alloc, 3, (AVSampleFormat, int, int))                      \
  X(avutil, void, av_audio_fifo_free, 1, (AVAudioFifo*))                                           \
  X(avutil, int, av_audio_fifo_read, 3, (AVAudioFifo*, void**, int))                               \
  X(avutil, int, av_audio_fifo_size, 1, (AVAudioFifo*))                                            \
  X(avutil, int, av_audio_fifo_write, 3, (AVAudioFifo*, void**, int))                              \
  X(avutil, int, av_channel_layout_compare, 2, (const AVChannelLayout*, const AVChannelLayout*))   \
  X(avutil, int, av_channel_layout_copy, 2, (AVChannelLayout*, const AVChannelLayout*))            \
  X(avutil, void, av_channel_layout_default, 2, (AVChannelLayout*, int))                           \
  X(avutil, void, av_channel_layout_uninit, 1, (AVChannelLayout*))                                 \
  X(avutil, void, av_dict_free, 1, (AVDictionary**))                                               \
  X(avutil, AVDictionaryEntry*, av_dict_get, 4,                                                    \
    (const AVDictionary*, const char*, const AVDictionaryEntry*, int))                             \
  X(avutil, int, av_dict_set, 4, (AVDictionary**, const char*, const char*, int))                  \
  X(avutil, AVFrame*, av_frame_alloc, 0, ())                                                       \
  X(avutil, void, av_frame_free, 1, (AVFrame**))                                                   \
  X(avutil, int, av_frame_get_buffer, 2, (AVFrame*, int))                                          \
  X(avutil, void, av_frame_unref, 1, (AVFrame*))                                                   \
  X(avutil, void, av_free, 1, (void*))                                                             \
  X(avutil, void, av_freep, 1, (void*))                                                            \
  X(avutil, void, av_log_default_callback, 4, (void*, int, const char*, va_list))                  \
  X(avutil, void*, av_malloc, 1, (std::size_t))                                                    \
  X(avutil, void*, av_mallocz, 1, (std::size_t))                                                   \
  X(avutil, std::int64_t, av_rescale, 3, (std::int64_t, std::int64_t, std::int64_t))               \
  X(avutil, std::int64_t, av_rescale_q, 3, (std::int64_t, AVRational, AVRational))                 \
  X(avutil, std::int64_t, av_rescale_q_rnd, 4, (std::int64_t, AVRational, AVRational, AVRounding)) \
  X(avutil, int, av_samples_alloc, 6, (std::uint8_t**, int*, int, int, AVSampleFormat, int))       \
  X(avutil, int, av_strerror, 3, (int, char*, std::size_t))                                        \
  X(avutil, void, av_vlog, 4, (void*, int, const char*, va_list))                                  \
  X(swresample, int, swr_alloc_set_opts2, 9,                                                       \
    (SwrContext**, AVChannelLayout*, AVSampleFormat, int, AVChannelLayout*, AVSampleFormat, int,   \
     int, void*))                                                                                  \
  X(swresample, int, swr_convert, 5,                                                               \
    (SwrContext*, std::uint8_t**, int, const std::uint8_t**, int))                                 \
  X(swresample, void, swr_free, 1, (SwrContext**))                                                 \
  X(swresample, int, swr_get_out_samples, 2, (SwrContext*, int))                                   \
  X(swresample, int, swr_init, 1, (SwrContext*))                                                   \
  X(swresample, std::int64_t, swr_next_pts, 2, (SwrContext*, std::int64_t))                        \
  X(avcodec, AVPacket*, av_packet_alloc, 0, ())                                                    \
  X(avcodec, void, av_packet_free, 1, (AVPacket**))                                                \
  X(avcodec, void, av_packet_unref, 1, (AVPacket*))                                                \
  X(avcodec, int, av_new_packet, 2, (AVPacket*, int))                                              \
  X(avcodec, AVCodecContext*, avcodec_alloc_context3, 1, (const AVCodec*))                         \
  X(avcodec, int, avcodec_decode_subtitle2, 4, (AVCodecContext*, AVSubtitle*, int*, AVPacket*))    \
  X(avcodec, const AVCodecDescriptor*, avcodec_descriptor_get, 1, (AVCodecID))                     \
  X(avcodec, int, avcodec_encode_subtitle, 4,                                                      \
    (AVCodecContext*, std::uint8_t*, int, const AVSubtitle*))                                      \
  X(avcodec, const AVCodec*, avcodec_find_decoder, 1, (AVCodecID))                                 \
  X(avcodec, const AVCodec*, avcodec_find_encoder, 1, (AVCodecID))                                 \
  X(avcodec, void, avcodec_free_context, 1, (AVCodecContext**))                                    \
  X(avcodec, int, avcodec_open2, 3, (AVCodecContext*, const AVCodec*, AVDictionary**))             \
  X(avcodec, int, avcodec_parameters_copy, 2, (AVCodecParameters*, const AVCodecParameters*))      \
  X(avcodec, int, avcodec_parameters_to_context, 2, (AVCodecContext*, const AVCodecParameters*))   \
  X(avcodec, int, avcodec_receive_frame, 2, (AVCodecContext*, AVFrame*))                           \
  X(avcodec, int, avcodec_receive_packet, 2, (AVCodecContext*, AVPacket*))                         \
  X(avcodec, int, avcodec_send_frame, 2, (AVCodecContext*, const AVFrame*))                        \
  X(avcodec, int, avcodec_send_packet, 2, (AVCodecContext*, const AVPacket*))                      \
  X(avcodec, void, avsubtitle_free, 1, (AVSubtitle*))                                              \
  X(avformat, const AVOutputFormat*, av_guess_format, 3, (const char*, const char*, const char*))  \
  X(avformat, int, av_interleaved_write_frame, 2, (AVFormatContext*, AVPacket*))                   \
  X(avformat, int, av_read_frame, 2, (AVFormatContext*, AVPacket*))                                \
  X(avformat, int, av_write_trailer, 1, (AVFormatContext*))                                        \
  X(avformat, AVFormatContext*, avformat_alloc_context, 0, ())                                     \
  X(avformat, int, avformat_alloc_output_context2, 4,                                              \
    (AVFormatContext**, const AVOutputFormat*, const char*, const char*))                          \
  X(avformat, void, avformat_close_input, 1, (AVFormatContext**))                                  \
  X(avformat, int, avformat_find_stream_info, 2, (AVFormatContext*, AVDictionary**))               \
  X(avformat, void, avformat_free_context, 1, (AVFormatContext*))                                  \
  X(avformat, AVStream*, avformat_new_stream, 2, (AVFormatContext*, const AVCodec*))               \
  X(avformat, int, avformat_open_input, 4,                                                         \
    (AVFormatContext**, const char*, const AVInputFormat*, AVDictionary**))                        \
  X(avformat, int, avformat_query_codec, 3, (const AVOutputFormat*, AVCodecID, int))               \
  X(avformat, int, avformat_seek_file, 6,                                                          \
    (AVFormatContext*, int, std::int64_t, std::int64_t, std::int64_t, int))                        \
  X(avformat, int, avformat_write_header, 2, (AVFormatContext*, AVDictionary**))                   \
  X(avformat, AVIOContext*, avio_alloc_context, 7,                                                 \
    (unsigned char*, int, int, void*, avio_packet_function, avio_packet_function,                  \
     avio_seek_function))                                                                          \
  X(avformat, void, avio_context_free, 1, (AVIOContext**))

// Defined by hand below, but loaded with the others.
#define PELMO_FFMPEG_OWN(X) X(avutil, void, av_log_set_callback, 1, (av_log_function))

// decltype(&::name) takes each slot's type from the header's declaration, so a slot always has the
// exact pointer type of the function it holds; all stay null until a load succeeds.
struct ffmpeg_functions {
#define PELMO_FFMPEG_SLOT(library, result, name, count, types) decltype(&::name) name = nullptr;
  PELMO_FFMPEG_FORWARDED(PELMO_FFMPEG_SLOT)
  PELMO_FFMPEG_OWN(PELMO_FFMPEG_SLOT)
#undef PELMO_FFMPEG_SLOT
};

// The outcome of the single load attempt; `error` is set only when `loaded` is false.
struct ffmpeg_load_result {
  bool loaded = false;
  std::string error;
};

// Filled once by the load, read without a lock after `g_ffmpeg_loaded` is seen set.
ffmpeg_functions g_ffmpeg;
// Stored with release after g_ffmpeg is complete, so an acquire load that sees true also sees the
// whole table.
std::atomic<bool> g_ffmpeg_loaded{false};

// The log callback the program asked for, installed at load; guarded by the mutex,
// as is FFmpeg's own callback setting.
std::mutex g_ffmpeg_log_mutex;
// Null until set; kept even before the load so that the load can install it.
av_log_function g_ffmpeg_log_callback = nullptr;

// FFmpeg's default callback goes in as itself rather than through this library.
av_log_function library_log_callback(av_log_function callback) {
  // In this program av_log_default_callback resolves to the forwarding definition below, so its
  // address is swapped for the library's own function, and FFmpeg then calls its default directly
  // rather than back through ffmpeg().
  return callback == &::av_log_default_callback ? g_ffmpeg.av_log_default_callback : callback;
}

// dlsym answers null for a missing name, which is reported as failure; the address is cast to the
// slot's own function pointer type.
template <typename Function>
bool resolve_ffmpeg_function(void* library, const char* name, Function& slot) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) return false;
  slot = reinterpret_cast<Function>(address);
  return true;
}

// Opens the libraries in array order with RTLD_NOW, so unresolved symbols fail here rather than at
// a later call. RTLD_LOCAL keeps their symbols out of the global lookup scope, and every function
// is looked up through its own library's handle.
ffmpeg_load_result open_ffmpeg_libraries() {
  void* libraries[std::size(ffmpeg_sonames)] = {};
  // Closes every handle opened so far, so a failed load leaves no library mapped; on success the
  // handles are never closed and the libraries stay for the life of the process.
  const auto fail = [&libraries](std::string error) {
    for (void* library : libraries) {
      if (library != nullptr) ::dlclose(library);
    }
    return ffmpeg_load_result{false, std::move(error)};
  };
  for (std::size_t i = 0; i < std::size(ffmpeg_sonames); ++i) {
    libraries[i] = ::dlopen(ffmpeg_sonames[i], RTLD_NOW | RTLD_LOCAL);
    if (libraries[i] == nullptr) {
      // dlerror can answer null, in which case the library's name stands as the reason.
      const char* why = ::dlerror();
      return fail(why != nullptr ? why : ffmpeg_sonames[i]);
    }
  }
  // Filled in a local first, so a lookup failing halfway never leaves a partial table in g_ffmpeg.
  ffmpeg_functions found;
// A missing function gives a reason such as "libavcodec.so.N lacks avcodec_open2", naming the
// library the list assigns it to.
#define PELMO_FFMPEG_RESOLVE(library, result, name, count, types)        \
  if (!resolve_ffmpeg_function(libraries[library], #name, found.name)) { \
    return fail(std::string(ffmpeg_sonames[library]) + " lacks " #name); \
  }
  PELMO_FFMPEG_FORWARDED(PELMO_FFMPEG_RESOLVE)
  PELMO_FFMPEG_OWN(PELMO_FFMPEG_RESOLVE)
#undef PELMO_FFMPEG_RESOLVE

  std::lock_guard<std::mutex> lock(g_ffmpeg_log_mutex);
  // Under the log mutex, the table, the callback and the flag are set together:
  // av_log_set_callback either runs before this, so its callback is installed here, or after, when
  // it sees the flag set and installs its own.
  g_ffmpeg = found;
  if (g_ffmpeg_log_callback != nullptr) {
    g_ffmpeg.av_log_set_callback(library_log_callback(g_ffmpeg_log_callback));
  }
  g_ffmpeg_loaded.store(true, std::memory_order_release);
  return {true, {}};
}

// A function-local static is initialized once, even with concurrent callers, who wait for it. A
// failure is cached with it, so the libraries are never retried and the reason stays the same.
const ffmpeg_load_result& ffmpeg_load() {
  static const ffmpeg_load_result result = open_ffmpeg_libraries();
  return result;
}

// The fast path is one acquire load; only before the flag is set does a call go through
// ffmpeg_load, and a failed load prints its reason and aborts, since a forwarded call has no way
// to answer an error.
const ffmpeg_functions& ffmpeg() {
  if (!g_ffmpeg_loaded.load(std::memory_order_acquire)) {
    const ffmpeg_load_result& result = ffmpeg_load();
    if (!result.loaded) {
      std::fprintf(stderr, "FFmpeg's libraries can't be loaded: %s\n", result.error.c_str());
      std::abort();
    }
  }
  return g_ffmpeg;
}

}  // namespace

// `error` is written only on failure and only when given; a load already done returns true without
// touching the cached result.
bool load_ffmpeg_libraries(std::string* error) {
  if (g_ffmpeg_loaded.load(std::memory_order_acquire)) return true;
  const ffmpeg_load_result& result = ffmpeg_load();
  if (!result.loaded && error != nullptr) *error = result.error;
  return result.loaded;
}

bool ffmpeg_libraries_loaded() { return g_ffmpeg_loaded.load(std::memory_order_acquire); }

// One parameter-list maker per count used in the list, naming the parameters p1 to pN; a function
// with a count not covered here, such as 8, would need its own pair.
#define PELMO_FFMPEG_PARAMETERS_0() ()
#define PELMO_FFMPEG_PARAMETERS_1(a) (a p1)
#define PELMO_FFMPEG_PARAMETERS_2(a, b) (a p1, b p2)
#define PELMO_FFMPEG_PARAMETERS_3(a, b, c) (a p1, b p2, c p3)
#define PELMO_FFMPEG_PARAMETERS_4(a, b, c, d) (a p1, b p2, c p3, d p4)
#define PELMO_FFMPEG_PARAMETERS_5(a, b, c, d, e) (a p1, b p2, c p3, d p4, e p5)
#define PELMO_FFMPEG_PARAMETERS_6(a, b, c, d, e, f) (a p1, b p2, c p3, d p4, e p5, f p6)
#define PELMO_FFMPEG_PARAMETERS_7(a, b, c, d, e, f, g) (a p1, b p2, c p3, d p4, e p5, f p6, g p7)
#define PELMO_FFMPEG_PARAMETERS_9(a, b, c, d, e, f, g, h, i) \
  (a p1, b p2, c p3, d p4, e p5, f p6, g p7, h p8, i p9)
// The matching argument lists, passing p1 to pN through unchanged.
#define PELMO_FFMPEG_ARGUMENTS_0 ()
#define PELMO_FFMPEG_ARGUMENTS_1 (p1)
#define PELMO_FFMPEG_ARGUMENTS_2 (p1, p2)
#define PELMO_FFMPEG_ARGUMENTS_3 (p1, p2, p3)
#define PELMO_FFMPEG_ARGUMENTS_4 (p1, p2, p3, p4)
#define PELMO_FFMPEG_ARGUMENTS_5 (p1, p2, p3, p4, p5)
#define PELMO_FFMPEG_ARGUMENTS_6 (p1, p2, p3, p4, p5, p6)
#define PELMO_FFMPEG_ARGUMENTS_7 (p1, p2, p3, p4, p5, p6, p7)
#define PELMO_FFMPEG_ARGUMENTS_9 (p1, p2, p3, p4, p5, p6, p7, p8, p9)

// Defines each listed function under its C name with the list's parameter types, so a type that
// differs from the header's declaration conflicts and does not compile. Each body forwards through
// ffmpeg(), which loads the libraries on the first call.
#define PELMO_FFMPEG_DEFINE(library, result, name, count, types) \
  extern "C" result name PELMO_FFMPEG_PARAMETERS_##count types { \
    return ffmpeg().name PELMO_FFMPEG_ARGUMENTS_##count;         \
  }
PELMO_FFMPEG_FORWARDED(PELMO_FFMPEG_DEFINE)
#undef PELMO_FFMPEG_DEFINE

extern "C" void av_log_set_callback(av_log_function callback) {
  // The mutex orders this against the load's installation of the same callback; before the load
  // the callback is only kept, so setting it never loads the libraries.
  std::lock_guard<std::mutex> lock(g_ffmpeg_log_mutex);
  g_ffmpeg_log_callback = callback;
  if (g_ffmpeg_loaded.load(std::memory_order_acquire)) {
    g_ffmpeg.av_log_set_callback(library_log_callback(callback));
  }
}

}  // namespace pelmo::media

// av_log is variadic and cannot go through the forwarding macro: its arguments are gathered into a
// va_list and passed to the library's av_vlog, which loads the libraries on first use like any
// other call.
extern "C" void av_log(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  pelmo::media::ffmpeg().av_vlog(context, level, format, args);
  va_end(args);
}
