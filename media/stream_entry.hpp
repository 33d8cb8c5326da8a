#pragma once
// The record of one playback session: where its subtitle cues come from, the
// cues waiting for "/subtitle", the start time of its stream and its pause flag.
// Created by a "/stream" request and erased when that stream ends, unless it sent
// the whole stream: its player then plays on from what it holds, and its cues are
// still asked for, so the entry is kept, marked ended, until the session streams
// again or newer ended sessions push it out. Held by
// shared pointer so that a request working on it without the streamer's mutex
// keeps it alive. Every field but the atomics is guarded by the streamer's mutex.
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "media/media_probe.hpp"
#include "media/stream_adapter.hpp"
#include "serving/reader_pause.hpp"

namespace pelmo::media {

struct subtitle_cue {
  std::string text;  // WebVTT
  double start = 0;  // seconds from the stream's start
  double end = 0;
};

// The subtitle stream `index` of the file being streamed.
struct subtitle_stream_source {
  int index = -1;
};

// The first subtitle stream of another file of the torrent.
struct subtitle_torrent_file_source {
  // The adapter is declared last so it is destroyed before the probe it reads.
  std::unique_ptr<media_probe> probe;
  std::unique_ptr<subtitle_adapter> adapter;
  AVStream* stream = nullptr;
  int file_index = -1;
};

using subtitle_source = std::variant<subtitle_stream_source, subtitle_torrent_file_source>;

struct stream_entry {
  static constexpr std::int64_t no_start_time = std::numeric_limits<std::int64_t>::max();

  subtitle_source source;
  std::deque<subtitle_cue> cues;
  std::int64_t start_time = no_start_time;  // microseconds
  // "/subtitle" is reading the separate file's source outside the mutex.
  bool source_busy = false;
  // The socket of the stream's connection, shut down when it is superseded.
  int socket = -1;
  std::atomic<bool> pause{false};
  // A newer stream of the same session wants the key, or a new stream wants the
  // slot of this one, whose player stopped reading: this one ends.
  std::atomic<bool> superseded{false};
  // A new stream took this one's slot: this one no longer counts as running.
  std::atomic<bool> slot_given{false};
  // While the player reads nothing: since when.
  pelmo::serving::reader_wait reader;
  // The stream sent everything and ended; its cues stay for "/subtitle".
  bool ended = false;
  std::uint64_t ended_order = 0;  // the streamer's count of ended streams then
};

}  // namespace pelmo::media
