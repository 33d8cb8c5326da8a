/*
 * Finds a web UI file by trying a folder read first and an archive read second, each a helper that
 * fills `out` and reports success, and maps file names to content types through a fixed extension
 * table. The folder read canonicalises both the root and the target and accepts the target only if
 * it lies under the root. The archive read opens webui.zip, locates the entry and reads it whole.
 */
#include "webui/webui_files.hpp"

#include <strings.h>
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <minizip/unzip.h>

#include "session/ascii.hpp"

namespace pelmo::webui {

namespace {

namespace fs = std::filesystem;

// An archive entry claiming more than this is not a web UI file; refusing it
// keeps a damaged or hostile archive from asking for a huge buffer.
constexpr unsigned long long max_entry_size = 64ull * 1024 * 1024;

struct mime_entry {
  const char* extension;
  const char* type;
};

const mime_entry mime_table[] = {
    {"css", "text/css"},
    {"html", "text/html"},
    {"js", "text/javascript"},
    {"ico", "image/x-icon"},
    {"ttf", "application/font-sfnt"},
    {"eot", "application/vnd.ms-fontobject"},
    {"woff", "application/font-woff"},
    {"woff2", "application/font-woff2"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
};

// Compares component by component, not as a string prefix: with root /d/webui, the target
// /d/webui2/x differs at "webui2" and is refused.
bool is_inside(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

bool read_from_folder(const std::string& data_dir, const std::string& relative_path,
                      std::string& out) {
  std::error_code ec;
  // canonical follows links and removes "..", and it fails with ec on a path that does not exist,
  // so a missing file gives false here.
  const fs::path root = fs::canonical(data_dir + "/webui", ec);
  if (ec) return false;
  const fs::path target = fs::canonical(data_dir + "/webui/" + relative_path, ec);
  if (ec || !is_inside(root, target) || !fs::is_regular_file(target, ec)) return false;
  std::ifstream in(target, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool read_entry(unzFile archive, const std::string& name, std::string& out) {
  // The last argument 1 asks minizip for a case-sensitive name match.
  if (unzLocateFile(archive, name.c_str(), 1) != UNZ_OK) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  if (info.uncompressed_size > max_entry_size) return false;
  if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
  // The size comes from the entry's header, already capped above, so the whole entry is read in
  // one call.
  std::string bytes(static_cast<std::size_t>(info.uncompressed_size), '\0');
  int got = 0;
  if (!bytes.empty())
    got = unzReadCurrentFile(archive, bytes.data(), static_cast<unsigned>(bytes.size()));
  // Also checks the entry's CRC.
  const int closed = unzCloseCurrentFile(archive);
  if (got < 0 || static_cast<std::size_t>(got) != bytes.size() || closed != UNZ_OK) return false;
  out = std::move(bytes);
  return true;
}

bool read_from_archive(const std::string& data_dir, const std::string& relative_path,
                       std::string& out) {
  unzFile archive = unzOpen64((data_dir + "/webui.zip").c_str());
  if (!archive) archive = unzOpen64("webui.zip");
  if (!archive) return false;
  const bool found = read_entry(archive, relative_path, out);
  unzClose(archive);
  return found;
}

}  // namespace

std::string read_webui_file(const std::string& data_dir, const std::string& relative_path) {
  // A zero byte would cut the name short below.
  if (relative_path.find('\0') != std::string::npos) return std::string();
  std::string bytes;
  if (read_from_folder(data_dir, relative_path, bytes)) return bytes;
  // A folder read that failed midway may have left partial bytes.
  bytes.clear();
  if (read_from_archive(data_dir, relative_path, bytes)) return bytes;
  return std::string();
}

const char* mime_type_for(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot alone, as in ".css", is no extension; "a.b.CSS" takes "CSS" and matches
  // text/css, while "file." gives an empty extension and null.
  if (dot == std::string::npos || dot == 0) return nullptr;
  const std::string extension = name.substr(dot + 1);
  for (const mime_entry& entry : mime_table) {
    if (pelmo::session::equals_nocase(entry.extension, extension)) return entry.type;
  }
  return nullptr;
}

}  // namespace pelmo::webui
