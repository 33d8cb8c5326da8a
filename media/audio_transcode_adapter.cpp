/*
 * Turns an input audio stream into AAC. It decodes each packet, converts every decoded frame with
 * swresample to 16-bit stereo at the output rate, feeds that to an aac_encoder, and hands the
 * encoder's frames back as packets for the output stream. The calls depend on each other in order:
 * open_decoder, then output_codec (which configures the encoder and keeps its result), then
 * setup_output (which reports that result and fills the output stream's parameters), then
 * process_packet, with next_packet draining the encoder. The resampler is rebuilt whenever a
 * frame's format, rate or layout differs from the one it was built for.
 */
#include "media/audio_transcode_adapter.hpp"

#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace pelmo::media {

namespace {
constexpr AVRational frame_time_unit{1, 10000000};
}

audio_transcode_adapter::audio_transcode_adapter(std::unique_ptr<aac_encoder> encoder,
                                                 std::shared_ptr<spdlog::logger> logger)
    : m_encoder(std::move(encoder)), m_logger(std::move(logger)) {
  m_packet.reset(av_packet_alloc());
  m_frame.reset(av_frame_alloc());
  if (!m_packet || !m_frame) {
    throw std::runtime_error("Failed to allocate transcoder buffers");
  }
}

audio_transcode_adapter::~audio_transcode_adapter() {
  // The stored resampler layout is a plain AVChannelLayout and needs its own uninit.
  av_channel_layout_uninit(&m_resampler_layout);
}

int audio_transcode_adapter::open_decoder(AVStream* input) {
  PELMO_ASSERT_THREAD(m_worker);
  return open_stream_decoder(input, m_decoder, m_decoder_context, *m_logger,
                             {"Could not find input codec for audio transcode",
                              "Could not assign codec parameters to audio transcode context - {}",
                              "Could not open input codec (error '{}')"});
}

const AVCodec* audio_transcode_adapter::output_codec(AVStream* input) {
  PELMO_ASSERT_THREAD(m_worker);
  // A failed encoder configuration is only kept here and reported by setup_output. The codec
  // returned is FFmpeg's AAC encoder description, whichever encoder does the work.
  m_output_rate = output_rate(input->codecpar->sample_rate);
  m_encoder_result = m_encoder->configure(m_output_rate);
  return avcodec_find_encoder(AV_CODEC_ID_AAC);
}

int audio_transcode_adapter::setup_output(AVStream* input) {
  PELMO_ASSERT_THREAD(m_worker);
  if (m_encoder_result < 0) {
    m_logger->error("Could not open the AAC encoder, {}", ffmpeg_error_text(m_encoder_result));
    return m_encoder_result;
  }
  AVCodecParameters* out = output_stream->codecpar;
  out->codec_type = AVMEDIA_TYPE_AUDIO;
  out->codec_id = AV_CODEC_ID_AAC;
  out->codec_tag = 0;
  out->format = AV_SAMPLE_FMT_FLTP;
  out->bit_rate = aac_encoder::bit_rate;
  out->bits_per_raw_sample = 16;
  out->profile = FF_PROFILE_AAC_LOW;
  out->level = 2;
  // The old layout and extradata are freed before being replaced, so the parameters own only the
  // new ones.
  av_channel_layout_uninit(&out->ch_layout);
  av_channel_layout_default(&out->ch_layout, aac_encoder::channels);
  out->sample_rate = m_output_rate;
  out->frame_size = aac_encoder::frame_samples;
  av_freep(&out->extradata);
  // Extradata needs FFmpeg's input padding after its two bytes, and av_mallocz zeroes it.
  out->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (out->extradata == nullptr) return AVERROR(ENOMEM);
  const auto config = m_encoder->audio_specific_config();
  out->extradata[0] = config[0];
  out->extradata[1] = config[1];
  out->extradata_size = 2;
  output_stream->time_base = AVRational{1, m_output_rate};

  AVChannelLayout layout{};
  // A decoder without a known layout gets the default layout for its channel count, with at least
  // one channel, so the resampler always has a layout to build from.
  if (m_decoder_context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
      m_decoder_context->ch_layout.nb_channels == 0)
    av_channel_layout_default(&layout, std::max(1, m_decoder_context->ch_layout.nb_channels));
  else
    av_channel_layout_copy(&layout, &m_decoder_context->ch_layout);
  const int r =
      configure_resampler(layout, m_decoder_context->sample_fmt, m_decoder_context->sample_rate);
  av_channel_layout_uninit(&layout);
  if (r < 0) m_logger->error("Error initializing sample convertion, {}", ffmpeg_error_text(r));
  return r;
}

int audio_transcode_adapter::configure_resampler(const AVChannelLayout& layout, int format,
                                                 int rate) {
  AVChannelLayout stereo{};
  av_channel_layout_default(&stereo, aac_encoder::channels);
  m_resampler.reset();
  SwrContext* resampler = nullptr;
  // The output is interleaved S16 stereo at m_output_rate, the format aac_encoder::feed takes. The
  // input side is the given layout, format and rate.
  int r = swr_alloc_set_opts2(&resampler, &stereo, AV_SAMPLE_FMT_S16, m_output_rate,
                              const_cast<AVChannelLayout*>(&layout),
                              static_cast<AVSampleFormat>(format), rate, 0, nullptr);
  av_channel_layout_uninit(&stereo);
  m_resampler.reset(resampler);
  if (r >= 0) r = swr_init(m_resampler.get());
  if (r < 0) {
    m_resampler.reset();
    return r;
  }
  // The stored input parameters change only after a successful init. After a failure the resampler
  // is null, so the next frame tries to rebuild it.
  av_channel_layout_uninit(&m_resampler_layout);
  av_channel_layout_copy(&m_resampler_layout, &layout);
  m_resampler_format = format;
  m_resampler_rate = rate;
  return 0;
}

packet_result audio_transcode_adapter::process_packet(AVStream* input, AVPacket* packet) {
  PELMO_ASSERT_THREAD(m_worker);
  int r = avcodec_send_packet(m_decoder_context.get(), packet);
  if (r < 0) {
    m_logger->error("Error decoding packet: {} {}", r, ffmpeg_error_text(r));
    return packet_result::unusable;
  }
  // Drains every frame the packet produced; EAGAIN or EOF means the packet is used up.
  for (;;) {
    r = avcodec_receive_frame(m_decoder_context.get(), m_frame.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return packet_result::accepted;
    if (r < 0) {
      m_logger->error("Error receiving frame {}", ffmpeg_error_text(r));
      return packet_result::decode_failed;
    }
    // Unrefs the frame at the end of each iteration and on every early return.
    struct unref_frame {
      AVFrame* f;
      ~unref_frame() { av_frame_unref(f); }
    } release{m_frame.get()};

    AVChannelLayout layout{};
    if (m_frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
      av_channel_layout_default(&layout, m_frame->ch_layout.nb_channels);
    else
      av_channel_layout_copy(&layout, &m_frame->ch_layout);
    // E.g. a stream that switches from 44100 to 48000 Hz partway through gets a rebuilt resampler
    // before that frame is converted.
    const bool changed = m_resampler == nullptr || m_frame->format != m_resampler_format ||
                         m_frame->sample_rate != m_resampler_rate ||
                         av_channel_layout_compare(&layout, &m_resampler_layout) != 0;
    if (changed) {
      r = configure_resampler(layout, m_frame->format, m_frame->sample_rate);
      if (r < 0) {
        av_channel_layout_uninit(&layout);
        m_logger->error("Error reconfiguring sample converter for frame {}", ffmpeg_error_text(r));
        return packet_result::resampler_setup;
      }
    }
    av_channel_layout_uninit(&layout);

    const int in_rate = m_resampler_rate;
    const int upper = swr_get_out_samples(m_resampler.get(), m_frame->nb_samples);
    if (upper < 0) {
      m_logger->error("Error reinitializing sample converter {}", ffmpeg_error_text(upper));
      return packet_result::resampler_size;
    }
    std::uint8_t* buffer = nullptr;
    r = av_samples_alloc(&buffer, nullptr, aac_encoder::channels, std::max(upper, 1),
                         AV_SAMPLE_FMT_S16, 0);
    if (r < 0) {
      m_logger->error("Error allocating sample buffer {}", ffmpeg_error_text(r));
      return packet_result::no_sample_buffer;
    }
    struct free_buffer {
      std::uint8_t** b;
      ~free_buffer() { av_freep(b); }
    } release_buffer{&buffer};

    std::int64_t pts = AV_NOPTS_VALUE;
    if (m_frame->pts != AV_NOPTS_VALUE) {
      // The frame pts moves from the input time base to units of 1/(in_rate*out_rate), which
      // swr_next_pts works in. E.g. base 1/1000, pts 500, and 48000 Hz in and out give
      // 500*48000*48000/1000 = 1,152,000,000.
      pts = av_rescale(m_frame->pts * input->time_base.num,
                       static_cast<std::int64_t>(in_rate) * m_output_rate, input->time_base.den);
    }
    const std::int64_t next = swr_next_pts(m_resampler.get(), pts);
    const int converted =
        swr_convert(m_resampler.get(), &buffer, upper,
                    const_cast<const std::uint8_t**>(m_frame->extended_data), m_frame->nb_samples);
    if (converted < 0) {
      m_logger->error("Error converting samples {}", ffmpeg_error_text(converted));
      return packet_result::conversion_failed;
    }
    // Converts back to 100 ns units for the encoder: 1,152,000,000 * 10^7 / 2,304,000,000 =
    // 5,000,000, i.e. 0.5 s.
    const std::int64_t time =
        av_rescale(next, 10000000, static_cast<std::int64_t>(in_rate) * m_output_rate);
    // `converted` counts samples per channel, which is what feed expects alongside the interleaved
    // buffer.
    r = m_encoder->feed(reinterpret_cast<const std::int16_t*>(buffer), converted, time);
    if (r < 0) {
      m_logger->error("Error encoding samples {}", ffmpeg_error_text(r));
      return packet_result::decode_failed;
    }
  }
}

AVPacket* audio_transcode_adapter::next_packet() {
  PELMO_ASSERT_THREAD(m_worker);
  aac_frame frame;
  if (!m_encoder->take(frame)) return nullptr;
  av_packet_unref(m_packet.get());
  // Returns null both when the encoder has no frame and when the packet cannot be allocated.
  if (av_new_packet(m_packet.get(), static_cast<int>(frame.bytes.size())) < 0) return nullptr;
  std::copy(frame.bytes.begin(), frame.bytes.end(), m_packet->data);
  // Rounds to the nearest tick and passes INT64_MIN/MAX through unchanged; e.g. 213,333 units at
  // base 1/48000 gives 1024.
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  m_packet->pts = av_rescale_q_rnd(frame.time, frame_time_unit, output_stream->time_base, rounding);
  // The dts is set equal to the pts.
  m_packet->dts = m_packet->pts;
  m_packet->duration = av_rescale_q(frame.duration, frame_time_unit, output_stream->time_base);
  m_packet->stream_index = output_stream->index;
  m_packet->pos = -1;
  return m_packet.get();
}

std::unique_ptr<stream_adapter> make_audio_transcode_adapter(
    std::shared_ptr<spdlog::logger> logger) {
  return std::make_unique<audio_transcode_adapter>(make_ffmpeg_aac_encoder(), std::move(logger));
}

}  // namespace pelmo::media
