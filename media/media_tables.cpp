/*
 * Maps FFmpeg demuxer and muxer names, file extensions and MIME types onto each other through two
 * constant tables that end in an all-null row, and builds RFC 6381 codec strings from codec
 * parameters. The lookups on `container_table` scan rows in order and return at the first match,
 * so row order settles every tie. `media_demuxers` feeds both the whitelist text and the file-name
 * check. The only state is the whitelist string, built once on first use.
 */
#include "media/media_tables.hpp"

#include <cstring>
#include <string>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pelmo::media {

// First match wins in every lookup, so each row with an extension sits above its container's
// catch-all row. For example, the "webm" and "weba" rows come before plain matroska.
const container_row container_table[] = {
    {"mp2", "mp3", nullptr, "audio/mpeg"},
    {"mp3", "mp3", nullptr, "audio/mpeg"},
    {"ac3", "ac3", nullptr, "audio/ac3"},
    {"avi", "avi", nullptr, "video/x-msvideo"},
    {"dts", "dts", nullptr, "audio/vnd.dts"},
    {"h264", "h264", nullptr, "video/h264"},
    {"h263", "h263", nullptr, "video/h263"},
    {"m4v", "m4v", nullptr, "video/x-m4v"},
    {"matroska", "webm", "webm", "video/webm"},
    {"matroska", "webm", "weba", "audio/webm"},
    {"matroska", "matroska", nullptr, "video/x-matroska"},
    {"mov", "mov", "mov", "video/quicktime"},
    {"mov", "mp4", "m4a", "audio/mp4"},
    {"mov", "3gp", "3gp", "video/3gpp"},
    {"mov", "3g2", "3g2", "video/3gpp2"},
    {"mov", "mp4", nullptr, "video/mp4"},
    // A transport stream's name starts with "mpeg"; its own row comes first so it
    // is not taken for a program stream.
    {"mpegts", "mpegts", nullptr, "video/mp2t"},
    {"mpeg", "mpeg", nullptr, "video/mpeg"},
    {"ogg", "oga", "oga", "audio/ogg"},
    {"ogg", "ogg", "ogx", "application/ogg"},
    {"ogg", "ogg", nullptr, "video/ogg"},
    {"flac", "flac", nullptr, "audio/flac"},
    {"aac", "aac", nullptr, "audio/mp4"},
    {"wav", "wav", nullptr, "audio/x-wav"},
    {"aiff", "aiff", nullptr, "audio/x-aiff"},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Folds only ASCII A-Z and compares every other byte as is. Views of different lengths never
// match, so an empty extension matches no row's extension.
bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// strncmp(a, b, n) == 0 over views (a view ends where a C string would).
bool prefix_equal(std::string_view a, std::string_view b, std::size_t n) {
  // `substr` clamps to the view's length, so a shorter view compares whole. For example, "mpeg"
  // against "mpegts" with n = 4 compares "mpeg" with "mpeg" and matches.
  return a.substr(0, n) == b.substr(0, n);
}

}  // namespace

std::optional<std::string> mime_for_input(std::string_view format_name,
                                          std::string_view file_name) {
  // The last dot decides: "a.b.MKV" gives "MKV". With no dot the extension is empty, so only rows
  // without an extension can match.
  const std::size_t dot = file_name.rfind('.');
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  for (const container_row* row = container_table; row->demuxer != nullptr; ++row) {
    if (row->extension != nullptr && !equal_nocase(row->extension, extension)) continue;
    // Both names are compared over the demuxer's length. For "mov,mp4,m4a,3gp,3g2,mj2" and
    // "x.m4a", the row with extension "mov" is skipped, and the row with "m4a" matches its demuxer
    // "mov" over 3 bytes, giving "audio/mp4".
    const std::size_t n = std::strlen(row->demuxer);
    if (prefix_equal(row->muxer, format_name, n) || prefix_equal(row->demuxer, format_name, n))
      return std::string(row->mime);
  }
  return std::nullopt;
}

const media_demuxer media_demuxers[] = {
    {"mov,mp4,m4a,3gp,3g2,mj2", "mov,mp4,m4a,m4b,3gp,3g2,mj2,psp,ism,ismv,isma,f4v"},
    {"matroska,webm", "mkv,mk3d,mka,mks,webm,weba"},
    {"mpegts", "ts,m2ts,mts,m2t"},
    {"mpeg", "mpg,mpeg,vob"},
    {"avi", "avi,divx"},
    {"mp3", "mp3,mp2,m2a,mpa"},
    {"ac3", "ac3"},
    {"eac3", "eac3"},
    {"dts", "dts"},
    {"h264", "h264,264,h26l,avc"},
    {"hevc", "hevc,h265,265"},
    {"h263", "h263"},
    {"m4v", "m4v"},
    {"ogg", "ogg,oga,ogv,ogx,opus,spx"},
    {"flac", "flac"},
    {"aac", "aac"},
    {"wav", "wav"},
    {"aiff", "aif,aiff,aifc,afc"},
    {"srt", "srt"},
    {"webvtt", "vtt"},
    {"ass", "ass,ssa"},
    {"subviewer", "sub"},
    {"microdvd", "sub"},
    {"mpsub", "sub"},
    {"sami", "smi,sami"},
    // Not "js", which names scripts far more often.
    {"jacosub", "jss"},
    {nullptr, nullptr},
};

const char* media_demuxer_whitelist() {
  // A function-local static is initialised once, even with concurrent first calls, and the
  // returned pointer stays valid for the program's life. Rows are joined by commas into one list.
  static const std::string whitelist = [] {
    std::string text;
    for (const media_demuxer* row = media_demuxers; row->names != nullptr; ++row) {
      if (!text.empty()) text += ',';
      text += row->names;
    }
    return text;
  }();
  return whitelist.c_str();
}

bool media_file_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // A name with no dot or ending in a dot counts as possible media, and its content decides.
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return true;
  const std::string_view extension = file_name.substr(dot + 1);
  for (const media_demuxer* row = media_demuxers; row->names != nullptr; ++row) {
    std::string_view list(row->extensions);
    // Walks the comma list in place. On the last item `find` gives npos, and `substr(0, npos)`
    // takes the rest. "sub" appears in several rows; the first row returns.
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      if (equal_nocase(list.substr(0, comma), extension)) return true;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return false;
}

std::optional<std::string> muxer_for_accept(std::string_view accept) {
  for (const container_row* row = container_table; row->demuxer != nullptr; ++row) {
    // This is a substring test on the whole accept text, so parameters or quality values around a
    // type do not stop a match.
    if (accept.find(row->mime) != std::string_view::npos) return std::string(row->muxer);
  }
  return std::nullopt;
}

std::optional<std::string> mime_for_muxer(std::string_view muxer) {
  for (const container_row* row = container_table; row->demuxer != nullptr; ++row) {
    // The comparison is exact and case-sensitive. "mp4" first meets the m4a row and gives
    // "audio/mp4"; "ogg" gives "application/ogg".
    if (muxer == row->muxer) return std::string(row->mime);
  }
  return std::nullopt;
}

std::string rfc6381_codec_string(int codec_id, int profile, int level,
                                 const unsigned char* extradata, int extradata_size) {
  switch (codec_id) {
    case AV_CODEC_ID_MPEG2VIDEO:
      // The profile's low 4 bits form the high nibble and the level's low 4 bits the low nibble,
      // printed in decimal. For example, profile 4 and level 8 give "m2v1.20.72".
      return fmt::format("m2v1.20.{}", ((profile & 15) * 16) + (level & 15));
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
    case AV_CODEC_ID_H263I:
      return "s263";
    case AV_CODEC_ID_MPEG4:
      return fmt::format("mp4v.20.{}", ((profile & 15) * 16) + (level & 15));
    case AV_CODEC_ID_H264: {
      // Bits 8-15 of the profile hold the constraint flags, reversed against the
      // avcC compatibility byte.
      unsigned constraints = 0;
      // Profile bit 8+k becomes constraint bit 7-k. For example, profile 578 (66 plus bit 9) gives
      // 0x40, and level 30 yields "avc1.42401e".
      for (int bit = 0; bit < 8; ++bit) {
        if (profile & (1 << (8 + bit))) constraints |= 1u << (7 - bit);
      }
      return fmt::format("avc1.{:02x}{:02x}{:02x}", profile & 255, constraints, level & 255);
    }
    case AV_CODEC_ID_VP3:
    case AV_CODEC_ID_THEORA:
      return "theora";
    case AV_CODEC_ID_VP8:
      return "vp8";
    case AV_CODEC_ID_VP9:
      return "vp9";
    case AV_CODEC_ID_HEVC:
      return "hev1";
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
      return "mp3";
    case AV_CODEC_ID_AAC: {
      // Without two bytes of extradata no object type can be read.
      if (extradata == nullptr || extradata_size < 2) return "mp4a.40";
      const int b0 = extradata[0], b1 = extradata[1];
      // The top 5 bits of the first byte hold the type, and 31 escapes to 32 plus the next 6 bits.
      // Bytes 0x12,0x10 give 2; bytes 0xF9,0x40 give 32 + 10 = 42.
      int type = b0 >> 3;
      if (type == 31) type = 32 + (((b0 & 7) << 3) | (b1 >> 5));
      return fmt::format("mp4a.40.{}", type);
    }
    case AV_CODEC_ID_AC3:
      return "ac-3";
    case AV_CODEC_ID_DTS:
      return "dtsc";
    case AV_CODEC_ID_VORBIS:
      return "vorbis";
    case AV_CODEC_ID_FLAC:
      return "flac";
    case AV_CODEC_ID_ALAC:
      return "alac";
    case AV_CODEC_ID_OPUS:
      return "opus";
    default: {
      // Any other codec falls back to its descriptor's first MIME type, or an empty string when
      // there is none.
      const AVCodecDescriptor* descriptor =
          avcodec_descriptor_get(static_cast<AVCodecID>(codec_id));
      if (descriptor == nullptr || descriptor->mime_types == nullptr ||
          descriptor->mime_types[0] == nullptr)
        return {};
      return descriptor->mime_types[0];
    }
  }
}

std::string rfc6381_codec_string(const AVCodecParameters& parameters) {
  return rfc6381_codec_string(parameters.codec_id, parameters.profile, parameters.level,
                              parameters.extradata, parameters.extradata_size);
}

}  // namespace pelmo::media
