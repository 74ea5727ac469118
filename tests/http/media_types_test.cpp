/*
 * Checks media_type_for against a table of paths and the exact media type each must map to, with
 * one parameterized test per row. The rows show that an extension matches whatever its case, that
 * only the last extension counts, and that dots in directory names do not count. Names with no
 * usable extension must fall back to application/octet-stream.
 */
#include "corvantis/http/media_types.h"

#include <gtest/gtest.h>

namespace corvantis::http {
namespace {

// One row: the path handed to media_type_for and the exact string it must return.
struct MediaCase {
  const char* path;
  const char* type;
};

// An empty fixture whose only job is to make MediaCase the parameter type for TEST_P.
class MediaTypeTest : public ::testing::TestWithParam<MediaCase> {};

// The path goes into the failure message so a failing row names itself; the parameter index alone
// would not show which case broke.
TEST_P(MediaTypeTest, ByExtension) { EXPECT_EQ(media_type_for(GetParam().path), GetParam().type) << GetParam().path; }

// Rows such as a.JPEG and old.HTM expect lookups that ignore case, and a.tar.gz expects gzip from
// its last extension alone. /deep/dir.d/file.PNG expects the dot in a directory name to be
// skipped. The last rows expect the fallback for no extension, an unknown one, a bare dot-name, a
// trailing dot, a trailing slash after .png and an empty path.
INSTANTIATE_TEST_SUITE_P(
    Extensions, MediaTypeTest,
    ::testing::Values(MediaCase{"a.png", "image/png"}, MediaCase{"a.jpg", "image/jpeg"},
                      MediaCase{"a.JPEG", "image/jpeg"}, MediaCase{"a.gif", "image/gif"},
                      MediaCase{"a.webp", "image/webp"}, MediaCase{"icon.svg", "image/svg+xml"},
                      MediaCase{"favicon.ico", "image/vnd.microsoft.icon"}, MediaCase{"a.bmp", "image/bmp"},
                      MediaCase{"doc.pdf", "application/pdf"}, MediaCase{"x.json", "application/json"},
                      MediaCase{"README.md", "text/markdown"}, MediaCase{"notes.Markdown", "text/markdown"},
                      MediaCase{"a.txt", "text/plain"}, MediaCase{"index.html", "text/html"},
                      MediaCase{"old.HTM", "text/html"}, MediaCase{"s.css", "text/css"},
                      MediaCase{"app.js", "text/javascript"}, MediaCase{"mod.mjs", "text/javascript"},
                      MediaCase{"t.csv", "text/csv"}, MediaCase{"f.xml", "application/xml"},
                      MediaCase{"c.yaml", "application/yaml"}, MediaCase{"c.yml", "application/yaml"},
                      MediaCase{"a.zip", "application/zip"}, MediaCase{"a.tar.gz", "application/gzip"},
                      MediaCase{"a.tar", "application/x-tar"}, MediaCase{"m.wasm", "application/wasm"},
                      MediaCase{"f.woff", "font/woff"}, MediaCase{"f.woff2", "font/woff2"},
                      MediaCase{"f.ttf", "font/ttf"}, MediaCase{"f.otf", "font/otf"},
                      MediaCase{"s.mp3", "audio/mpeg"}, MediaCase{"v.mp4", "video/mp4"},
                      MediaCase{"v.webm", "video/webm"}, MediaCase{"s.wav", "audio/wav"},
                      MediaCase{"s.ogg", "audio/ogg"},
                      MediaCase{"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                      MediaCase{"d.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                      MediaCase{"d.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
                      MediaCase{"/deep/dir.d/file.PNG", "image/png"},
                      MediaCase{"no_extension", "application/octet-stream"},
                      MediaCase{"archive.unknownext", "application/octet-stream"},
                      MediaCase{".gitignore", "application/octet-stream"},
                      MediaCase{"trailing.", "application/octet-stream"},
                      MediaCase{"dir.png/", "application/octet-stream"}, MediaCase{"", "application/octet-stream"}));

}  // namespace
}  // namespace corvantis::http
