#pragma once
// The stream adapter for audio the player cannot take: decodes it, converts it to
// interleaved signed 16-bit stereo at 44100 Hz (inputs up to 44100) or 48000 Hz,
// and encodes it as AAC LC at 192 kbit/s through an `aac_encoder`. The resampler
// is set up once per stream and again only when the decoded format changes; the
// encoder gets exactly the converted samples.
//
// Belongs to the worker thread of one "/stream" request.
#include <memory>

#include "media/aac_encoder.hpp"
#include "media/stream_adapter.hpp"
#include "session/thread_checker.hpp"

struct SwrContext;

namespace pelmo::media {

class audio_transcode_adapter final : public stream_adapter {
 public:
  audio_transcode_adapter(std::unique_ptr<aac_encoder> encoder,
                          std::shared_ptr<spdlog::logger> logger);
  ~audio_transcode_adapter() override;
  audio_transcode_adapter(const audio_transcode_adapter&) = delete;
  audio_transcode_adapter& operator=(const audio_transcode_adapter&) = delete;

  int open_decoder(AVStream* input) override;
  const AVCodec* output_codec(AVStream* input) override;
  int setup_output(AVStream* input) override;
  packet_result process_packet(AVStream* input, AVPacket* packet) override;
  AVPacket* next_packet() override;

  // 44100 for inputs up to 44100 Hz, else 48000.
  static int output_rate(int input_rate) { return input_rate <= 44100 ? 44100 : 48000; }

 private:
  // (Re)configures the resampler for frames of this format.
  int configure_resampler(const AVChannelLayout& layout, int format, int rate);

  std::unique_ptr<aac_encoder> m_encoder;
  std::shared_ptr<spdlog::logger> m_logger;
  const AVCodec* m_decoder = nullptr;
  av_codec_context_ptr m_decoder_context;
  swr_ptr m_resampler;
  AVChannelLayout m_resampler_layout{};
  int m_resampler_format = -1;
  int m_resampler_rate = 0;
  int m_output_rate = 44100;
  int m_encoder_result = 0;
  av_packet_ptr m_packet;
  av_frame_ptr m_frame;
  pelmo::session::thread_checker m_worker;  // binds on the first call
};

// Throws std::runtime_error when the encoder cannot be made.
std::unique_ptr<stream_adapter> make_audio_transcode_adapter(
    std::shared_ptr<spdlog::logger> logger);

}  // namespace pelmo::media
