/*
 * Table-driven tests for the media lookup helpers: picking a MIME type from a demuxer format name
 * and file name, a muxer from an Accept header, RFC 6381 codec strings from codec id, profile,
 * level and extradata, telling media file names from others, and parsing range-checked stream
 * request parameters. Each test walks its case array and prints the failing input next to any
 * mismatch.
 */
#include "media/media_tables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "media/media_streamer.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace pelmo::media {

namespace {

TEST(mime_for_input, picks_the_first_fitting_row) {
  struct mime_case {
    const char* format;
    const char* file;
    std::optional<std::string> mime;
  };
  // The comma list is the whole format string as one row key, so the file extension alone picks
  // among the MP4 family; the extension match ignores case and an empty name falls back to
  // video/mp4.
  const char* mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
  // A bare "webm" format matches no row here, while bare "mp4" does; "mp3" ignores the file name
  // entirely.
  const mime_case cases[] = {
      {mp4, "movie.mp4", "video/mp4"},
      {mp4, "SONG.M4A", "audio/mp4"},
      {mp4, "clip.mov", "video/quicktime"},
      {mp4, "", "video/mp4"},
      {"matroska,webm", "film.mkv", "video/x-matroska"},
      {"matroska,webm", "film.webm", "video/webm"},
      {"matroska,webm", "film.weba", "audio/webm"},
      {"mp3", "anything.bin", "audio/mpeg"},
      {"ogg", "a.ogg", "video/ogg"},
      {"ogg", "a.oga", "audio/ogg"},
      {"webm", "film.mkv", std::nullopt},
      {"mpegts", "clip.ts", "video/mp2t"},
      {"mpeg", "clip.mpg", "video/mpeg"},
      {"wav", "tone.wav", "audio/x-wav"},
      {"srt", "subs.srt", std::nullopt},
      {"mp4", "x", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_for_input(c.format, c.file), c.mime) << c.format << " " << c.file;
  }
}

TEST(muxer_for_accept, table_order_decides) {
  struct accept_case {
    const char* accept;
    std::optional<std::string> muxer;
  };
  // The first case yields webm although mp4 comes first in the header, so the table's order wins;
  // parameters after ';' are ignored.
  const accept_case cases[] = {
      {"video/mp4,video/webm", "webm"},        {"audio/mpeg", "mp3"},       {"", std::nullopt},
      {"video/mp4;codecs=avc1.64001f", "mp4"}, {"text/html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(muxer_for_accept(c.accept), c.muxer) << c.accept;
  EXPECT_EQ(mime_for_muxer("webm"), "video/webm");
  EXPECT_EQ(mime_for_muxer("nope"), std::nullopt);
}

TEST(rfc6381_codec_string, codecs) {
  struct codec_case {
    int id;
    int profile;
    int level;
    std::vector<unsigned char> extradata;
    std::string expected;
  };
  // H.264 profile 578 is 0x242: its low byte 0x42 becomes the profile and the 0x200 bit the
  // constraint byte 0x40; level 30 is 0x1e. For AAC, the top five bits of extradata give the
  // object type (0x12 to 2); value 31 escapes to 32 plus the next six bits, so F9 40 gives
  // 32+10=42. Fewer than two bytes drops the type. MPEG-4 and MPEG-2 video print profile*16+level
  // in decimal: 15*16+5=245, 4*16+8=72.
  const codec_case cases[] = {
      {AV_CODEC_ID_H264, 100, 31, {}, "avc1.64001f"},
      {AV_CODEC_ID_H264, 578, 30, {}, "avc1.42401e"},
      {AV_CODEC_ID_AAC, 1, 0, {0x12, 0x10}, "mp4a.40.2"},
      {AV_CODEC_ID_AAC, 1, 0, {}, "mp4a.40"},
      {AV_CODEC_ID_AAC, 1, 0, {0x12}, "mp4a.40"},
      {AV_CODEC_ID_AAC, 1, 0, {0xF9, 0x40}, "mp4a.40.42"},
      {AV_CODEC_ID_MPEG4, 15, 5, {}, "mp4v.20.245"},
      {AV_CODEC_ID_MPEG2VIDEO, 4, 8, {}, "m2v1.20.72"},
      {AV_CODEC_ID_AC3, 0, 0, {}, "ac-3"},
      {AV_CODEC_ID_VP9, 0, 0, {}, "vp9"},
      {AV_CODEC_ID_OPUS, 0, 0, {}, "opus"},
      {AV_CODEC_ID_MP2, 0, 0, {}, "mp3"},
      {AV_CODEC_ID_H263P, 0, 0, {}, "s263"},
      {AV_CODEC_ID_NONE, 0, 0, {}, ""},
  };
  // Empty extradata is passed as a null pointer with size zero.
  for (const auto& c : cases) {
    EXPECT_EQ(rfc6381_codec_string(c.id, c.profile, c.level,
                                   c.extradata.empty() ? nullptr : c.extradata.data(),
                                   static_cast<int>(c.extradata.size())),
              c.expected)
        << c.id;
  }
}

// Only the last extension counts and case is ignored, so "film.mkv.part" is rejected while
// "a.b.webm" passes.
TEST(media_tables, media_file_names) {
  const struct {
    const char* name;
    bool media;
  } cases[] = {
      {"film.mkv", true},
      {"Film.MP4", true},
      {"clip.m2ts", true},
      {"song.mp3", true},
      {"subs.srt", true},
      {"a.b.webm", true},
      {"notes.txt", false},
      {"setup.exe", false},
      {"film.mkv.part", false},
      {"player.js", false},
      // Names FFmpeg's demuxers go by beyond the common ones.
      {"film.divx", true},
      {"film.mk3d", true},
      {"film.f4v", true},
      {"film.ISMV", true},
      {"film.h265", true},
      {"film.avc", true},
      {"talk.spx", true},
      {"song.aifc", true},
      {"song.m2a", true},
      {"song.mpa", true},
      // No extension: the data decides.
      {"film", true},
      {"film.", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(media_file_name(c.name), c.media) << c.name;
}

TEST(media_request_params, numbers_are_range_checked) {
  struct params_case {
    const char* query;
    bool ok;
    int file;
    long long ts;
    int subs;
    int session;
  };
  // Absent keys leave file and subs at -1 and ts and session at 0; file accepts -1 but not -2,
  // values past the field's range or with trailing characters fail, and session may be negative.
  const params_case cases[] = {
      {"ih=x&file=2&ts=90&subs=1&session=7", true, 2, 90, 1, 7},
      {"ih=x", true, -1, 0, -1, 0},
      {"file=-1", true, -1, 0, -1, 0},
      {"file=-2", false, 0, 0, 0, 0},
      {"file=abc", false, 0, 0, 0, 0},
      {"file=99999999999", false, 0, 0, 0, 0},
      {"ts=-5", false, 0, 0, 0, 0},
      {"ts=9223372036854775807", false, 0, 0, 0, 0},
      {"session=-3", true, -1, 0, -1, -3},
      {"subs=1x", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    media_request_params p;
    EXPECT_EQ(parse_media_request_params(c.query, p), c.ok) << c.query;
    // After a failed parse the fields are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(p.file, c.file) << c.query;
    EXPECT_EQ(p.ts, c.ts) << c.query;
    EXPECT_EQ(p.subs, c.subs) << c.query;
    EXPECT_EQ(p.session, c.session) << c.query;
  }
  media_request_params p;
  // "sid" also fills info_hash, and the accept value is kept without percent-decoding.
  ASSERT_TRUE(parse_media_request_params("sid=abc&accept=video/mp4%3B", p));
  EXPECT_EQ(p.info_hash, "abc");
  EXPECT_EQ(p.accept, "video/mp4%3B");
}

}  // namespace

}  // namespace pelmo::media
