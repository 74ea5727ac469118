// Media type of a file by its extension, for file responses. A fixed table: safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace corvantis::http {

// The media type for the extension of `path` (case-insensitive): "image/png" for ".png",
// "text/markdown" for ".md" (bare types: Response::file_response adds "; charset=utf-8" to text/*);
// "application/octet-stream" when the extension is unknown or missing.
std::string media_type_for(const std::filesystem::path& path);

}  // namespace corvantis::http
