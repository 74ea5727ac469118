// Sample documents for the PRD import tests, built in the test: DOCX packages written with libzip (from
// WordprocessingML text, or from a generator for documents too large to hold), PDFs written by hand
// (one text page per string, or a page holding only an image), and multipart bodies.
#pragma once

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::testing {

inline constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

inline std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

// <w:p> with one run of `text` and, when given, the paragraph style id.
inline std::string word_paragraph(const std::string& text, const std::string& style_id = "") {
  std::string p = "<w:p>";
  if (!style_id.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style_id + "\"/></w:pPr>";
  if (!text.empty()) p += "<w:r><w:t xml:space=\"preserve\">" + xml_escape(text) + "</w:t></w:r>";
  return p + "</w:p>";
}

// Everything of word/document.xml before the body's content.
inline std::string word_document_head() {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") +
         kWordNs + "\"><w:body>";
}

inline std::string word_document(const std::string& body) { return word_document_head() + body + "</w:body></w:document>"; }

// word/styles.xml naming each (id, name) paragraph style; the first is the default one.
inline std::string word_styles(const std::vector<std::pair<std::string, std::string>>& styles) {
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles xmlns:w=\"") + kWordNs + "\">";
  bool first = true;
  for (const auto& [id, name] : styles) {
    xml += "<w:style w:type=\"paragraph\"" + std::string(first ? " w:default=\"1\"" : "") + " w:styleId=\"" + id +
           "\"><w:name w:val=\"" + name + "\"/></w:style>";
    first = false;
  }
  return xml + "</w:styles>";
}

// Produces a part's bytes piece by piece: appends the next piece to `out`, false when done.
using PartGenerator = std::function<bool(std::string& out)>;

namespace detail {

struct GeneratedPart {
  PartGenerator generate;
  std::string pending;
  std::size_t offset = 0;
  bool done = false;
};

inline zip_int64_t generated_part_callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* part = static_cast<GeneratedPart*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ: {
      while (part->offset == part->pending.size() && !part->done) {
        part->pending.clear();
        part->offset = 0;
        part->done = !part->generate(part->pending);
      }
      std::size_t n = std::min<std::size_t>(length, part->pending.size() - part->offset);
      std::memcpy(data, part->pending.data() + part->offset, n);
      part->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return 0;
    case ZIP_SOURCE_FREE:
      delete part;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace detail

// A zip archive of the given parts, deflated. A part is either its bytes or a generator.
struct ZipPart {
  std::string name;
  std::string bytes;
  PartGenerator generator;  // used instead of `bytes` when set
};

inline std::string zip_package(const std::vector<ZipPart>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  if (!archive) throw std::runtime_error("cannot create a zip archive in memory");
  zip_source_keep(target);
  for (const ZipPart& part : parts) {
    zip_source_t* source =
        part.generator ? zip_source_function(archive, detail::generated_part_callback,
                                             new detail::GeneratedPart{part.generator, {}, 0, false})
                       : zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, part.name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) throw std::runtime_error(std::string("cannot add ") + part.name + ": " + zip_strerror(archive));
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("cannot write the archive: ") + zip_strerror(archive));
  std::string bytes;
  if (zip_source_open(target) == 0) {
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_source_read(target, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    zip_source_close(target);
  }
  zip_source_free(target);
  return bytes;
}

// A DOCX package holding word/document.xml (and word/styles.xml when given).
inline std::string docx_package(const std::string& document_xml, const std::string& styles_xml = "") {
  std::vector<ZipPart> parts{{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>", {}},
                             {"word/document.xml", document_xml, {}}};
  if (!styles_xml.empty()) parts.push_back({"word/styles.xml", styles_xml, {}});
  return zip_package(parts);
}

inline std::string pdf_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A PDF with one page per element: a page whose text is empty holds only a small grey image. Lines of
// a page's text are separate lines on it.
inline std::string pdf_document(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  const std::size_t first_page = 5;
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back("<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                    "/Length 4 >>\nstream\n\x40\x80\xc0\xff\nendstream");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string content;
    if (pages[i].empty()) {
      content = "q 200 0 0 200 100 400 cm /Im1 Do Q";
    } else {
      content = "BT /F1 12 Tf 14 TL 72 720 Td";
      std::size_t start = 0;
      while (start <= pages[i].size()) {
        std::size_t end = pages[i].find('\n', start);
        if (end == std::string::npos) end = pages[i].size();
        content += " (" + pdf_escape(pages[i].substr(start, end - start)) + ") Tj T*";
        start = end + 1;
      }
      content += " ET";
    }
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                      "/XObject << /Im1 4 0 R >> >> /Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string value;
  std::string filename;       // a file part when non-empty or `is_file`
  std::string content_type;   // sent only when non-empty
  bool is_file = false;
};

inline constexpr const char* kFormBoundary = "----corvantis-prd-test-boundary-7Qx";

inline std::string multipart_body(const std::vector<FormPart>& parts) {
  std::string body;
  for (const FormPart& part : parts) {
    body += std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.is_file || !part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.value + "\r\n";
  }
  return body + "--" + kFormBoundary + "--\r\n";
}

inline std::string multipart_content_type() { return std::string("multipart/form-data; boundary=") + kFormBoundary; }

// The file part most tests send.
inline FormPart file_part(const std::string& filename, std::string bytes, const std::string& content_type = "") {
  return FormPart{"file", std::move(bytes), filename, content_type, true};
}

}  // namespace corvantis::testing
