/*
 * Encodes 16-bit stereo PCM to AAC LC with FFmpeg's encoder. An audio FIFO sits between them,
 * because input arrives in any amount while the encoder takes exactly frame_samples per frame.
 * feed converts interleaved samples to two float planes, fills timestamp gaps with silence and
 * writes to the FIFO. Each full frame is then encoded, and its packets queue in a deque that take
 * drains. configure must succeed first; before that, feed does nothing.
 */
#include "media/aac_encoder.hpp"

#include "media/ffmpeg_holders.hpp"
#include "session/thread_checker.hpp"

#include <algorithm>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace pelmo::media {

namespace {

// One unit is 100 ns, the time base of feed's input and of the frames handed out.
constexpr AVRational hundred_ns{1, 10000000};
// The longest gap in the source's audio that is filled with silence.
constexpr int longest_silence_seconds = 30;

class ffmpeg_aac_encoder final : public aac_encoder {
 public:
  int configure(int sample_rate) override {
    PELMO_ASSERT_THREAD(m_user);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    m_context.reset(avcodec_alloc_context3(codec));
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    if (!m_context || !m_packet || !m_frame) return AVERROR(ENOMEM);
    m_context->sample_rate = sample_rate;
    m_context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    m_context->bit_rate = bit_rate;
    m_context->profile = FF_PROFILE_AAC_LOW;
    m_context->time_base = AVRational{1, sample_rate};
    // The global header flag makes the encoder put its AudioSpecificConfig into extradata, which
    // is read just below.
    m_context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_default(&m_context->ch_layout, channels);
    int r = avcodec_open2(m_context.get(), codec, nullptr);
    if (r < 0) return r;
    if (m_context->extradata == nullptr || m_context->extradata_size < 2) return AVERROR_BUG;
    // The LC config proper; what follows it only signals that no SBR is present.
    m_config = {m_context->extradata[0], m_context->extradata[1]};
    // Starts with room for four frames; av_audio_fifo_write grows it when more is written.
    m_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, frame_samples * 4));
    if (!m_fifo) return AVERROR(ENOMEM);
    m_rate = sample_rate;
    return 0;
  }

  std::array<std::uint8_t, 2> audio_specific_config() const override {
    PELMO_ASSERT_THREAD(m_user);
    return m_config;
  }

  int feed(const std::int16_t* samples, int count, std::int64_t time) override {
    PELMO_ASSERT_THREAD(m_user);
    if (m_context == nullptr || count <= 0) return 0;
    // The first timed input sets the starting pts; e.g. time 10,000,000 (1 s) at 48000 Hz gives
    // pts 48000. Input that never carries a time starts at 0.
    if (m_next_pts == AV_NOPTS_VALUE && time != AV_NOPTS_VALUE)
      m_next_pts = av_rescale_q(time, hundred_ns, m_context->time_base);
    if (m_next_pts == AV_NOPTS_VALUE) m_next_pts = 0;
    if (time != AV_NOPTS_VALUE) {
      const int r = bridge_gap(av_rescale_q(time, hundred_ns, m_context->time_base));
      if (r < 0) return r;
    }
    m_planes[0].resize(static_cast<std::size_t>(count));
    m_planes[1].resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      // Dividing by 32768 maps -32768..32767 to -1.0 up to just under 1.0, the range FLTP samples
      // use.
      m_planes[0][i] = samples[2 * i] / 32768.0f;
      m_planes[1][i] = samples[2 * i + 1] / 32768.0f;
    }
    return write_planes(count);
  }

  bool take(aac_frame& out) override {
    PELMO_ASSERT_THREAD(m_user);
    if (m_frames.empty()) return false;
    out = std::move(m_frames.front());
    m_frames.pop_front();
    return true;
  }

 private:
  // Source audio that resumes after a gap (a stream's missing stretch, a cut) keeps
  // its own time: the gap is filled with silence, so that the frames stay
  // contiguous for the player and the sound stays with the picture. A gap longer
  // than any real one is not filled, only skipped in the timestamps.
  int bridge_gap(std::int64_t at) {
    // The incoming block is expected right after the last encoded pts plus what the FIFO still
    // holds. At 48000 Hz, a 2 s jump is filled with 96,000 zero samples. A 60 s jump fills only 30
    // s (1,440,000) and moves the pts past the other 1,440,000. A gap of at most one frame, or a
    // negative one, is ignored.
    const std::int64_t expected = m_next_pts + av_audio_fifo_size(m_fifo.get());
    const std::int64_t gap = at - expected;
    if (gap <= frame_samples) return 0;
    const std::int64_t longest = std::int64_t{longest_silence_seconds} * m_rate;
    const std::int64_t fill = std::min(gap, longest);
    m_planes[0].assign(frame_samples, 0.0f);
    m_planes[1].assign(frame_samples, 0.0f);
    for (std::int64_t left = fill; left > 0;) {
      const int n = static_cast<int>(std::min<std::int64_t>(left, frame_samples));
      const int r = write_planes(n);
      if (r < 0) return r;
      left -= n;
    }
    // What the queue still holds is silence: it moves with the skip.
    m_next_pts += gap - fill;
    return 0;
  }

  int write_planes(int count) {
    void* planes[2] = {m_planes[0].data(), m_planes[1].data()};
    // A short write means the FIFO could not grow.
    if (av_audio_fifo_write(m_fifo.get(), planes, count) < count) return AVERROR(ENOMEM);
    return encode_full_frames();
  }

  int encode_full_frames() {
    while (av_audio_fifo_size(m_fifo.get()) >= frame_samples) {
      av_frame_unref(m_frame.get());
      m_frame->nb_samples = frame_samples;
      m_frame->format = AV_SAMPLE_FMT_FLTP;
      m_frame->sample_rate = m_rate;
      av_channel_layout_copy(&m_frame->ch_layout, &m_context->ch_layout);
      int r = av_frame_get_buffer(m_frame.get(), 0);
      if (r < 0) return r;
      // Reads straight into the frame's planes; the loop condition guarantees a full frame is
      // buffered.
      if (av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(m_frame->data), frame_samples) <
          frame_samples)
        return AVERROR_BUG;
      m_frame->pts = m_next_pts;
      m_next_pts += frame_samples;
      r = avcodec_send_frame(m_context.get(), m_frame.get());
      if (r < 0) return r;
      // One frame can yield zero or more packets. EAGAIN or EOF ends the draining normally, and
      // any other error is returned.
      while ((r = avcodec_receive_packet(m_context.get(), m_packet.get())) >= 0) {
        aac_frame frame;
        frame.bytes.assign(m_packet->data, m_packet->data + m_packet->size);
        // Packet times go back from 1/sample_rate to 100 ns; e.g. 1024 samples at 48000 Hz last
        // about 213,333 units.
        frame.time = av_rescale_q(m_packet->pts, m_context->time_base, hundred_ns);
        frame.duration = av_rescale_q(m_packet->duration, m_context->time_base, hundred_ns);
        m_frames.push_back(std::move(frame));
        av_packet_unref(m_packet.get());
      }
      if (r != AVERROR(EAGAIN) && r != AVERROR_EOF) return r;
    }
    return 0;
  }

  av_codec_context_ptr m_context;
  av_packet_ptr m_packet;
  av_frame_ptr m_frame;
  av_audio_fifo_ptr m_fifo;
  std::array<std::uint8_t, 2> m_config{};
  std::vector<float> m_planes[2];
  std::deque<aac_frame> m_frames;
  std::int64_t m_next_pts = AV_NOPTS_VALUE;
  int m_rate = 0;
  pelmo::session::thread_checker m_user;  // the request's thread
};

}  // namespace

std::unique_ptr<aac_encoder> make_ffmpeg_aac_encoder() {
  return std::make_unique<ffmpeg_aac_encoder>();
}

}  // namespace pelmo::media
