#pragma once
// The AAC encoder behind the audio transcode adapter: takes interleaved signed
// 16-bit stereo PCM at 44100 or 48000 Hz with times in 100 ns units and gives AAC
// LC frames of 1024 samples at 192 kbit/s with their times and durations. The
// 2-byte AudioSpecificConfig is known once configure() succeeded.
//
// Used by one thread (the adapter's request); not shared.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pelmo::media {

struct aac_frame {
  std::vector<std::uint8_t> bytes;  // one raw AAC frame
  std::int64_t time = 0;            // 100 ns units
  std::int64_t duration = 0;        // 100 ns units
};

class aac_encoder {
 public:
  static constexpr int channels = 2;
  static constexpr int frame_samples = 1024;
  static constexpr int bit_rate = 192000;

  virtual ~aac_encoder() = default;
  // 0 or a negative FFmpeg error.
  virtual int configure(int sample_rate) = 0;
  virtual std::array<std::uint8_t, 2> audio_specific_config() const = 0;
  // `count` samples per channel starting at `time`; 0 or a negative error.
  virtual int feed(const std::int16_t* samples, int count, std::int64_t time) = 0;
  // The next finished frame; false when the encoder waits for more input.
  virtual bool take(aac_frame& out) = 0;
};

// FFmpeg's native "aac" encoder with an audio FIFO for its frame size.
std::unique_ptr<aac_encoder> make_ffmpeg_aac_encoder();

}  // namespace pelmo::media
