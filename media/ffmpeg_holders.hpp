#pragma once
// Owning holders of FFmpeg's objects: each frees its object with FFmpeg's own
// function, so every way out of a function (error answers, exceptions) releases
// what it made. A holder is a std::unique_ptr; `.get()` hands the raw pointer to
// FFmpeg's calls and `.reset()` frees early.
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace pelmo::media {

struct av_packet_deleter {
  void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct av_frame_deleter {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct av_codec_context_deleter {
  void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
// An input opened with avformat_open_input.
struct av_input_deleter {
  void operator()(AVFormatContext* c) const noexcept { avformat_close_input(&c); }
};
// A custom I/O context together with its buffer.
struct av_io_deleter {
  void operator()(AVIOContext* io) const noexcept {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// An output context, together with the custom I/O context set as its `pb`.
struct av_output_deleter {
  void operator()(AVFormatContext* c) const noexcept {
    AVIOContext* io = c->pb;
    avformat_free_context(c);
    if (io != nullptr) av_io_deleter()(io);
  }
};
struct swr_deleter {
  void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
struct av_audio_fifo_deleter {
  void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
struct av_buffer_deleter {
  void operator()(void* p) const noexcept { av_free(p); }
};

using av_packet_ptr = std::unique_ptr<AVPacket, av_packet_deleter>;
using av_frame_ptr = std::unique_ptr<AVFrame, av_frame_deleter>;
using av_codec_context_ptr = std::unique_ptr<AVCodecContext, av_codec_context_deleter>;
using av_input_ptr = std::unique_ptr<AVFormatContext, av_input_deleter>;
using av_io_ptr = std::unique_ptr<AVIOContext, av_io_deleter>;
using av_output_ptr = std::unique_ptr<AVFormatContext, av_output_deleter>;
using av_buffer_ptr = std::unique_ptr<std::uint8_t, av_buffer_deleter>;
using swr_ptr = std::unique_ptr<SwrContext, swr_deleter>;
using av_audio_fifo_ptr = std::unique_ptr<AVAudioFifo, av_audio_fifo_deleter>;

// An options dictionary, freed with it.
class av_dictionary {
 public:
  av_dictionary() = default;
  av_dictionary(const av_dictionary&) = delete;
  av_dictionary& operator=(const av_dictionary&) = delete;
  ~av_dictionary() { av_dict_free(&m_dict); }
  void set(const char* key, const char* value) { av_dict_set(&m_dict, key, value, 0); }
  AVDictionary** address() { return &m_dict; }

 private:
  AVDictionary* m_dict = nullptr;
};

// A packet, or null when it cannot be allocated.
inline av_packet_ptr make_packet() { return av_packet_ptr(av_packet_alloc()); }

}  // namespace pelmo::media
