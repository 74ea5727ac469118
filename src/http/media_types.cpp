/*
 * Maps a file path to a media type by looking up its lower-cased extension in a fixed table with a
 * binary search. Anything unknown, or a path with no extension, gets application/octet-stream.
 */
#include "corvantis/http/media_types.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <string_view>
#include <utility>

namespace corvantis::http {
namespace {

// Extensions are lower case, without the dot.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"7z", "application/x-7z-compressed"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eot", "application/vnd.ms-fontobject"},
    {"epub", "application/epub+zip"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"markdown", "text/markdown"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
};
// Pairs compare by extension first, so the table must stay in extension order. An entry added out
// of place fails to compile rather than silently breaking the lookup.
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes)), "lookup is a binary search");

}  // namespace

std::string media_type_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // extension() keeps the dot, so "a.JPG" gives ".JPG". "file." gives "." (size 1) and "noext"
  // gives "" (size 0); both fall back here.
  if (ext.size() < 2) return "application/octet-stream";
  ext.erase(0, 1);
  // The unsigned char parameter keeps tolower defined for bytes above 127. ".JPG" becomes "jpg"
  // here.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  // lower_bound returns the first entry not below the key, which is only an insertion point. For
  // "jp" it lands on "jpeg", so the equality test on the next line is what rejects a near miss.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), ext,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  // For "jpg" the entry matches and "image/jpeg" is returned.
  if (it != std::end(kTypes) && it->first == ext) return std::string(it->second);
  return "application/octet-stream";
}

}  // namespace corvantis::http
