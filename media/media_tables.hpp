#pragma once
// What the media streamer knows about containers and codecs: the table of
// containers with their demuxer, muxer, extension and MIME type, and the codec
// strings of RFC 6381 that players list in their "accept" argument. Pure
// functions of their arguments and constant tables; any thread.
#include <optional>
#include <string>
#include <string_view>

struct AVCodecParameters;

namespace pelmo::media {

struct container_row {
  const char* demuxer;
  const char* muxer;
  const char* extension;  // null: any extension
  const char* mime;
};

// In lookup order: a row with an extension comes before the row of the same
// container without one. Ends with an all-null row.
extern const container_row container_table[];

// The MIME type of an input of FFmpeg format `format_name` (a demuxer's name
// list such as "mov,mp4,m4a,3gp,3g2,mj2", or a muxer name) and file name.
std::optional<std::string> mime_for_input(std::string_view format_name, std::string_view file_name);

// The muxer of the first row whose MIME type occurs in `accept`.
std::optional<std::string> muxer_for_accept(std::string_view accept);

// The demuxers a probe may open, each with the extensions its files go by (those
// FFmpeg gives it and other common ones). One list for both uses: the probe opens
// only these demuxers, reading by content, and only a file of one of these names
// (or of none) is opened at all. Ends with an all-null row.
struct media_demuxer {
  const char* names;       // FFmpeg's name list of the demuxer
  const char* extensions;  // comma-separated, lower case
};
extern const media_demuxer media_demuxers[];

// The demuxer names, as FFmpeg's format whitelist text.
const char* media_demuxer_whitelist();

// True when the file's name may be that of a media file: its extension (any case)
// is one a demuxer of `media_demuxers` goes by, or it has none. A file of another
// name is no media whatever its data holds; of these, the data decides.
bool media_file_name(std::string_view file_name);

// The MIME type of the first row written by `muxer`; none for unknown muxers.
std::optional<std::string> mime_for_muxer(std::string_view muxer);

// The RFC 6381 codec string of a stream ("avc1.64001f", "mp4a.40.2"); may be empty.
std::string rfc6381_codec_string(const AVCodecParameters& parameters);

// The same from the parts it reads, for callers without FFmpeg objects.
std::string rfc6381_codec_string(int codec_id, int profile, int level,
                                 const unsigned char* extradata, int extradata_size);

}  // namespace pelmo::media
