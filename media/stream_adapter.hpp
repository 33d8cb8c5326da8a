#pragma once
// The stage between one input stream of a demuxed file and the streamer's output:
// `passthrough_adapter` copies packets (timestamps rescaled), the audio transcode
// adapter re-encodes audio as AAC (audio_transcode_adapter.hpp), and
// `subtitle_adapter` turns subtitles into WebVTT cues of the playback session
// instead of packets.
//
// The remux loop calls, per kept stream: the factory, open_decoder, output_codec
// and the creation of the output stream (not for subtitles), setup_output, then
// for each packet process_packet and, when it accepted the packet, next_packet until it gives
// none. An adapter belongs to the worker thread of its request (a subtitle file's
// adapter passes from one "/subtitle" request to the next, one at a time); only
// the cue queue is shared, under the streamer's mutex.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/logger.h>

#include "media/ffmpeg_holders.hpp"
#include "session/thread_checker.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace pelmo::media {

struct stream_entry;

// FFmpeg's error text for a code.
std::string ffmpeg_error_text(int code);

// The log lines a decoder set-up writes for each way it can fail.
struct decoder_failure_texts {
  const char* no_codec;
  const char* bad_parameters;  // with FFmpeg's error text
  const char* open_failed;     // with FFmpeg's error text
};

// Finds the decoder of `input` and opens it into `context` (a previous context is
// freed first). 0, or a negative FFmpeg error after logging the matching text.
int open_stream_decoder(AVStream* input, const AVCodec*& decoder, av_codec_context_ptr& context,
                        spdlog::logger& log, const decoder_failure_texts& texts);

// What became of one packet given to an adapter.
enum class packet_result : int {
  accepted = 0,
  unusable = 1,         // the decoder refused it: data the player cannot take
  decode_failed = 2,    // receiving or encoding a frame failed, or no decoder is open
  resampler_setup = 3,  // the converter could not be set up for a frame
  resampler_size = 4,   // the converter could not size its output
  no_sample_buffer = 5,
  conversion_failed = 6,
};

class stream_adapter {
 public:
  virtual ~stream_adapter() = default;

  // 0, or a negative FFmpeg error (the stream is then left out).
  virtual int open_decoder(AVStream* input) { return 0; }
  // The codec the output stream is made for (may be null).
  virtual const AVCodec* output_codec(AVStream* input) = 0;
  // 0 or a negative FFmpeg error.
  virtual int setup_output(AVStream* input) = 0;
  virtual packet_result process_packet(AVStream* input, AVPacket* packet) = 0;
  // A packet for the muxer, or null when there is none (yet).
  virtual AVPacket* next_packet() = 0;

  AVStream* output_stream = nullptr;
  std::int64_t last_muxed_dts = AV_NOPTS_VALUE;

 protected:
  pelmo::session::serial_checker m_user;  // one request's thread at a time
};

// The streamer's mutex and the condition variable beside it.
struct streamer_lock {
  std::mutex& mutex;
  std::condition_variable& changed;
};

class passthrough_adapter final : public stream_adapter {
 public:
  const AVCodec* output_codec(AVStream* input) override;
  int setup_output(AVStream* input) override;
  packet_result process_packet(AVStream* input, AVPacket* packet) override;
  AVPacket* next_packet() override;

 private:
  AVPacket* m_current = nullptr;
};

// Decodes subtitles and queues them as WebVTT cues in the session's entry. Takes
// the streamer's mutex itself to queue, so callers never hold it across reads.
class subtitle_adapter final : public stream_adapter {
 public:
  // Throws std::runtime_error "failed to find output codec" without a WebVTT encoder.
  // `entry` must outlive the adapter's calls (its owner keeps it).
  subtitle_adapter(streamer_lock lock, stream_entry* entry, std::shared_ptr<spdlog::logger> logger);
  ~subtitle_adapter() override;
  subtitle_adapter(const subtitle_adapter&) = delete;
  subtitle_adapter& operator=(const subtitle_adapter&) = delete;

  int open_decoder(AVStream* input) override;
  const AVCodec* output_codec(AVStream* input) override;
  int setup_output(AVStream* input) override;
  packet_result process_packet(AVStream* input, AVPacket* packet) override;
  AVPacket* next_packet() override;

  // For a separate subtitle file: opens the first subtitle stream of `input`.
  // (null, -1) when there is none.
  std::pair<AVStream*, int> open_first_subtitle_stream(AVFormatContext* input);

  // Subtitles at most waiting in a session's queue; older ones are dropped.
  static constexpr std::size_t max_queued_cues = 256;

 private:
  void clear_subtitle();

  const AVCodec* m_decoder = nullptr;
  const AVCodec* m_encoder = nullptr;
  av_codec_context_ptr m_decoder_context;
  av_codec_context_ptr m_encoder_context;
  AVSubtitle m_subtitle{};
  bool m_pending = false;
  std::unique_ptr<std::uint8_t[]> m_text;
  streamer_lock m_lock;
  stream_entry* m_entry;
  std::shared_ptr<spdlog::logger> m_logger;
  int m_stream_index = 0;
};

std::unique_ptr<stream_adapter> make_passthrough_adapter();
std::unique_ptr<subtitle_adapter> make_subtitle_adapter(streamer_lock lock, stream_entry* entry,
                                                        std::shared_ptr<spdlog::logger> logger);

}  // namespace pelmo::media
