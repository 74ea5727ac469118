/*
 * Builds Response values: JSON and text bodies with their Content-Type, file answers whose media
 * type is guessed from the path when none is given, and an optional download header whose name is
 * made fit for a quoted string. File answers carry only the path, or a shared open descriptor, not
 * the bytes.
 */
#include "corvantis/http/response.h"

#include "corvantis/core/json.h"
#include "corvantis/http/media_types.h"
#include "corvantis/http/request.h"

namespace corvantis::http {

namespace {

// `attachment; filename="..."` with quotes, backslashes, control and non-ASCII bytes replaced in the
// quoted form; a name that needed replacing also gets the exact UTF-8 name as filename*.
std::string content_disposition(std::string_view name) {
  std::string plain;
  bool replaced = false;
  for (unsigned char c : name) {
    // Printable ASCII other than quote and backslash is kept and every other byte becomes '_', so
    // `a"b.txt` is sent as filename="a_b.txt" with filename*=UTF-8''a%22b.txt beside it.
    bool safe = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    plain.push_back(safe ? static_cast<char>(c) : '_');
    replaced |= !safe;
  }
  std::string value = "attachment; filename=\"" + plain + "\"";
  if (replaced) value += "; filename*=UTF-8''" + percent_encode(name);
  return value;
}

}  // namespace

Response Response::json(const core::Json& value, int status) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = core::dump_json(value);
  return response;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", content_type);
  response.body = std::move(body);
  return response;
}

Response Response::file_response(const std::filesystem::path& path, std::string media_type,
                                 std::optional<std::string> download_name) {
  Response response;
  if (media_type.empty()) media_type = media_type_for(path);
  // "text/plain" becomes "text/plain; charset=utf-8", while a type that already has parameters is
  // left as it is.
  if (media_type.starts_with("text/") && media_type.find(';') == std::string::npos) media_type += "; charset=utf-8";
  response.headers.set("Content-Type", media_type);
  if (download_name) response.headers.set("Content-Disposition", content_disposition(*download_name));
  response.file = path;
  return response;
}

Response Response::opened_file_response(core::UniqueFd fd, const std::filesystem::path& path, std::string media_type) {
  Response response = file_response(path, std::move(media_type));
  // The descriptor moves into a shared_ptr, so copies of the Response share one open file instead
  // of each owning one.
  response.opened_file = std::make_shared<core::UniqueFd>(std::move(fd));
  return response;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  return response;
}

}  // namespace corvantis::http
