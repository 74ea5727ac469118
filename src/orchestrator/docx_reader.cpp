/*
 * Reads a DOCX package held in memory into its body paragraphs, each with a style name, and its
 * top-level tables as rows of cell text. DocxPackage opens the zip archive and inflates a part in
 * 64 KiB pieces into a DocxXmlStream, whose expat parser reports elements and text to a
 * DocxPartHandler. read_docx parses word/styles.xml first, when present, then word/document.xml,
 * and finally resolves each paragraph's style name. Both parts draw on one inflation budget, and
 * the text has its own bound; a handler failure stops expat and surfaces as DocxError.
 */
#include "corvantis/orchestrator/docx_reader.h"

#include <expat.h>
#include <zip.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace corvantis::orchestrator {
namespace {

constexpr char kDocumentPart[] = "word/document.xml";
constexpr char kStylesPart[] = "word/styles.xml";
constexpr std::size_t kPieceBytes = 64 * 1024;
// Expat joins the namespace URI and the local name with this character, as in "<uri>|p".
constexpr char kNamespaceSeparator = '|';
// Transitional and strict WordprocessingML.
constexpr std::string_view kWordNamespaces[] = {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
                                                "http://purl.oclc.org/ooxml/wordprocessingml/main"};

// The local name of an element or attribute in the WordprocessingML namespace ("p" for "<uri>|p"), or
// nullopt for a name in any other namespace.
std::optional<std::string_view> docx_word_name(const XML_Char* qualified) {
  std::string_view name(qualified);
  // A name with no separator has no namespace and is never a Word name.
  std::size_t cut = name.rfind(kNamespaceSeparator);
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view uri = name.substr(0, cut);
  for (std::string_view word : kWordNamespaces)
    if (uri == word) return name.substr(cut + 1);
  return std::nullopt;
}

std::optional<std::string> docx_attribute(const XML_Char** attributes, std::string_view local) {
  // Expat passes attributes as a null-terminated array of name and value pairs. The first
  // Word-namespace match wins, so an unqualified "val" is not found.
  for (std::size_t i = 0; attributes[i]; i += 2)
    if (docx_word_name(attributes[i]) == local) return std::string(attributes[i + 1]);
  return std::nullopt;
}

// Receives the events of one part. A handler never throws (the parser is C): it records a failure
// with fail(), which stops the parser, and the failure is raised once control is back in C++.
class DocxPartHandler {
 public:
  virtual ~DocxPartHandler() = default;
  virtual void start(const XML_Char* name, const XML_Char** attributes) = 0;
  virtual void end(const XML_Char* name) = 0;
  virtual void text(const XML_Char* data, int length) {}

  void fail(std::string message) {
    // Only the first failure is kept. Stopping with XML_FALSE makes the parse unresumable, so
    // XML_Parse returns an error.
    if (!failure_) failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }
  const std::optional<std::string>& failure() const { return failure_; }
  // The parser must be attached before any event can call fail(); DocxXmlStream's constructor does
  // this.
  void attach(XML_Parser parser) { parser_ = parser; }

 private:
  XML_Parser parser_ = nullptr;
  std::optional<std::string> failure_;
};

// One streaming parse of one part into a handler.
class DocxXmlStream {
 public:
  DocxXmlStream(const char* part, DocxPartHandler& handler)
      : part_(part), handler_(handler), parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {
    if (!parser_) throw std::bad_alloc();
    handler_.attach(parser_);
    // The handler is the user data that each callback lambda casts back. Lambdas without captures
    // convert to the C function pointers expat takes.
    XML_SetUserData(parser_, &handler_);
    XML_SetElementHandler(
        parser_,
        [](void* user, const XML_Char* name, const XML_Char** attributes) {
          static_cast<DocxPartHandler*>(user)->start(name, attributes);
        },
        [](void* user, const XML_Char* name) { static_cast<DocxPartHandler*>(user)->end(name); });
    XML_SetCharacterDataHandler(parser_, [](void* user, const XML_Char* data, int length) {
      static_cast<DocxPartHandler*>(user)->text(data, length);
    });
    XML_SetStartDoctypeDeclHandler(parser_, [](void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      static_cast<DocxPartHandler*>(user)->fail("it holds a document type declaration, which a DOCX document never needs");
    });
  }
  DocxXmlStream(const DocxXmlStream&) = delete;
  DocxXmlStream& operator=(const DocxXmlStream&) = delete;
  ~DocxXmlStream() { XML_ParserFree(parser_); }

  void feed(const char* data, std::size_t length, bool final) {
    XML_Status status = XML_Parse(parser_, data, static_cast<int>(length), final ? XML_TRUE : XML_FALSE);
    // The failure is checked before the status, since a parse stopped by fail() also returns an
    // error whose generic message would hide the handler's reason.
    if (handler_.failure()) throw DocxError(*handler_.failure());
    if (status != XML_STATUS_OK)
      throw DocxError(std::string(part_) + " is not well-formed XML (line " +
                      std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                      XML_ErrorString(XML_GetErrorCode(parser_)) + ")");
  }

 private:
  const char* part_;
  DocxPartHandler& handler_;
  XML_Parser parser_;
};

class DocxPackage {
 public:
  explicit DocxPackage(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0, libzip neither frees nor copies the bytes, so they must outlive the package.
    // An empty view gets "" because its data() may be null.
    zip_source_t* source = zip_source_buffer_create(bytes.empty() ? "" : bytes.data(), bytes.size(), 0, &error);
    if (source) {
      archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
      // On success the archive owns the source; only a failed open leaves it to be freed here.
      if (!archive_) zip_source_free(source);
    }
    zip_error_fini(&error);
    if (!archive_) throw DocxError("it is not a DOCX document (not a zip archive)");
  }
  DocxPackage(const DocxPackage&) = delete;
  DocxPackage& operator=(const DocxPackage&) = delete;
  ~DocxPackage() { zip_discard(archive_); }

  bool has(const char* part) const { return zip_name_locate(archive_, part, 0) >= 0; }

  // Inflates `part` piece by piece into `stream`, counting every inflated byte against `budget`.
  void parse(const char* part, DocxXmlStream& stream, std::size_t& budget, std::size_t limit) {
    zip_int64_t index = zip_name_locate(archive_, part, 0);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        index < 0 ? nullptr : zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0), &zip_fclose);
    // A part that is not found makes index negative and file null, which is reported as damage
    // too.
    if (!file) throw DocxError(std::string("the archive is damaged (") + zip_strerror(archive_) + ")");
    std::vector<char> piece(kPieceBytes);
    for (;;) {
      zip_int64_t read = zip_fread(file.get(), piece.data(), piece.size());
      if (read < 0) throw DocxError(std::string("the archive is damaged (") + zip_file_strerror(file.get()) + ")");
      if (read == 0) break;
      // The budget is checked before feeding, and a piece equal to what is left still fits; limit
      // only feeds the message. With a 10 MiB limit and 1 MiB of styles, the document part may
      // inflate to 9 MiB.
      if (static_cast<std::size_t>(read) > budget)
        throw DocxError("it inflates to more than " + std::to_string(limit) + " bytes of XML");
      budget -= static_cast<std::size_t>(read);
      stream.feed(piece.data(), static_cast<std::size_t>(read), false);
    }
    // The final empty call tells expat the part has ended, so an element left open is reported.
    stream.feed(nullptr, 0, true);
  }

 private:
  zip_t* archive_ = nullptr;
};

// word/styles.xml: the name of each style id, and the default paragraph style.
class DocxStylesHandler : public DocxPartHandler {
 public:
  std::map<std::string, std::string> names;
  std::string default_paragraph;

  void start(const XML_Char* name, const XML_Char** attributes) override {
    std::optional<std::string_view> local = docx_word_name(name);
    // depth_ counts every element, Word or not, so a w:name is taken only as a direct child of the
    // open w:style.
    ++depth_;
    if (!local) return;
    if (*local == "style") {
      style_depth_ = depth_;
      id_ = docx_attribute(attributes, "styleId").value_or("");
      name_.clear();
      std::string flag = docx_attribute(attributes, "default").value_or("");
      // A style is the default only if it is a paragraph style marked "1", "true" or "on", e.g.
      // type "paragraph", default "1", id "Normal".
      default_ = docx_attribute(attributes, "type").value_or("") == "paragraph" &&
                 (flag == "1" || flag == "true" || flag == "on");
    } else if (*local == "name" && style_depth_ && depth_ == style_depth_ + 1) {
      name_ = docx_attribute(attributes, "val").value_or("");
    }
  }
  void end(const XML_Char*) override {
    if (style_depth_ && depth_ == style_depth_) {
      // A style without an id is not stored, a repeated id keeps the later name, and the last
      // default paragraph style wins.
      if (!id_.empty()) names[id_] = name_;
      if (default_) default_paragraph = name_;
      style_depth_ = 0;
    }
    --depth_;
  }

 private:
  int depth_ = 0;
  int style_depth_ = 0;  // depth of the open w:style, 0 when none
  std::string id_, name_;
  bool default_ = false;
};

// word/document.xml: paragraphs of the body and top-level tables.
//
// A paragraph is collected when it is a child of the body or of a cell of a top-level table, looking
// through content controls. Inside it, text counts only in runs that belong to it: a text box or a
// nested paragraph inside it, and moved or deleted revisions, hide what they hold.
class DocxDocumentHandler : public DocxPartHandler {
 public:
  explicit DocxDocumentHandler(std::size_t max_text) : text_room_(max_text), max_text_(max_text) {}

  struct Paragraph {
    std::string text;
    std::optional<std::string> style_id;
  };
  std::vector<Paragraph> paragraphs;
  std::vector<DocxTable> tables;

  // stack_ gets one Node per open element, so end() can pop without looking at the name, and every
  // check sees the classified ancestors.
  void start(const XML_Char* name, const XML_Char** attributes) override {
    std::optional<std::string_view> local = docx_word_name(name);
    Node node = local ? classify(*local) : Node::Other;
    switch (node) {
      case Node::Paragraph:
        if (collecting_ != Collecting::None) {
          // A paragraph inside the collected one is pushed as Hidden, so its text is left out of
          // the outer paragraph.
          node = Node::Hidden;
          break;
        }
        // Paragraphs anywhere else, such as in nested tables, are passed through without being
        // collected.
        if (effective_parent() == Node::Body && table_depth_ == 0) begin_paragraph(Collecting::Body);
        else if (effective_parent() == Node::Cell && in_kept_table()) begin_paragraph(Collecting::Cell);
        break;
      case Node::ParagraphStyle:
        if (collecting_ != Collecting::None && hidden_ == 0 && stack_.size() == paragraph_depth_ + 2 &&
            stack_.back() == Node::ParagraphProperties)
          current_.style_id = docx_attribute(attributes, "val");
        break;
      case Node::Tab:
      case Node::Break:
        if (in_own_run()) append(node == Node::Tab ? "\t" : "\n", 1);
        break;
      case Node::Table:
        if (table_depth_ == 0) {
          // Only the outermost table decides. A table nested in it raises table_depth_ to 2, so
          // in_kept_table() is false and its rows, cells and paragraphs are skipped.
          table_kept_ = effective_parent() == Node::Body;
          if (table_kept_) tables.emplace_back();
        }
        ++table_depth_;
        break;
      case Node::Row:
        if (in_kept_table()) tables.back().rows.emplace_back();
        break;
      case Node::Cell:
        if (in_kept_table()) cell_paragraphs_.clear();
        break;
      case Node::Text:
        // A w:t outside a run of the collected paragraph becomes Other, so text() drops its
        // characters.
        if (!in_own_run()) node = Node::Other;
        break;
      default:
        break;
    }
    // hidden_ counts only hiding elements opened while collecting, matching the decrement in
    // end().
    if (node == Node::Hidden && collecting_ != Collecting::None) ++hidden_;
    stack_.push_back(node);
  }

  void end(const XML_Char*) override {
    Node node = stack_.back();
    stack_.pop_back();
    switch (node) {
      case Node::Paragraph:
        if (collecting_ != Collecting::None && stack_.size() == paragraph_depth_) end_paragraph();
        break;
      case Node::Hidden:
        if (collecting_ != Collecting::None) --hidden_;
        break;
      case Node::Table:
        --table_depth_;
        break;
      case Node::Cell:
        // A cell with no row before it is dropped. A cell's paragraphs are joined with "\n", so
        // "a" and "b" give "a\nb".
        if (in_kept_table() && !tables.back().rows.empty()) {
          std::string cell;
          for (std::size_t i = 0; i < cell_paragraphs_.size(); ++i) cell += (i ? "\n" : "") + cell_paragraphs_[i];
          tables.back().rows.back().push_back(std::move(cell));
        }
        break;
      default:
        break;
    }
  }

  void text(const XML_Char* data, int length) override {
    // Expat may deliver the characters of one w:t in several calls; each piece is appended in
    // turn.
    if (!stack_.empty() && stack_.back() == Node::Text) append(data, static_cast<std::size_t>(length));
  }

 private:
  enum class Node { Body, Paragraph, ParagraphProperties, ParagraphStyle, Run, Text, Tab, Break, Table, Row, Cell,
                    Transparent, Hidden, Other };
  enum class Collecting { None, Body, Cell };

  static Node classify(std::string_view local) {
    static const std::map<std::string_view, Node> kinds = {
        {"body", Node::Body},           {"p", Node::Paragraph},         {"pPr", Node::ParagraphProperties},
        {"pStyle", Node::ParagraphStyle}, {"r", Node::Run},             {"t", Node::Text},
        {"tab", Node::Tab},             {"br", Node::Break},            {"cr", Node::Break},
        {"tbl", Node::Table},           {"tr", Node::Row},              {"tc", Node::Cell},
        {"sdt", Node::Transparent},     {"sdtContent", Node::Transparent}, {"customXml", Node::Transparent},
        {"txbxContent", Node::Hidden},  {"moveFrom", Node::Hidden},     {"del", Node::Hidden}};
    auto it = kinds.find(local);
    return it == kinds.end() ? Node::Other : it->second;
  }

  // The nearest open element that is not a content control.
  Node effective_parent() const {
    // Content controls and custom XML are looked through, so a paragraph wrapped in them still
    // counts as a child of the body or cell.
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (*it != Node::Transparent) return *it;
    return Node::Other;
  }
  // Inside the rows of a table of the body, outside any table nested in it.
  bool in_kept_table() const { return table_depth_ == 1 && table_kept_; }
  // Whether the element being opened sits directly in a run of the paragraph being collected.
  bool in_own_run() const {
    // Checked before the new element is pushed, so back() is its parent.
    return collecting_ != Collecting::None && hidden_ == 0 && !stack_.empty() && stack_.back() == Node::Run;
  }

  void begin_paragraph(Collecting where) {
    collecting_ = where;
    // This is the stack size before the paragraph is pushed, which is the paragraph's index in
    // stack_.
    paragraph_depth_ = stack_.size();
    hidden_ = 0;
    current_ = Paragraph{};
  }
  void end_paragraph() {
    if (collecting_ == Collecting::Body) paragraphs.push_back(std::move(current_));
    else cell_paragraphs_.push_back(std::move(current_.text));
    collecting_ = Collecting::None;
  }
  void append(const char* data, std::size_t length) {
    // text_room_ is shared by every paragraph and cell of the document. With 100 bytes allowed and
    // 95 used, a piece of 10 fails and none of it is appended.
    if (length > text_room_) {
      fail("its text is longer than " + std::to_string(max_text_) + " bytes");
      return;
    }
    text_room_ -= length;
    current_.text.append(data, length);
  }

  std::vector<Node> stack_;
  int table_depth_ = 0;
  bool table_kept_ = false;  // the open outermost table is a table of the body
  Collecting collecting_ = Collecting::None;
  std::size_t paragraph_depth_ = 0;  // stack size when the collected paragraph opened
  int hidden_ = 0;                   // hiding elements open inside the collected paragraph
  Paragraph current_;
  std::vector<std::string> cell_paragraphs_;
  std::size_t text_room_;
  std::size_t max_text_;
};

}  // namespace

DocxDocument read_docx(std::string_view package_bytes, const DocxLimits& limits) {
  DocxPackage package(package_bytes);
  // The styles part is optional; without it no id has a name and the default style is empty.
  if (!package.has(kDocumentPart)) throw DocxError("it is not a DOCX document (it has no word/document.xml)");
  // One budget covers both parts, so the limit bounds the total inflated XML.
  std::size_t budget = limits.max_inflated_bytes;

  DocxStylesHandler styles;
  if (package.has(kStylesPart)) {
    DocxXmlStream stream(kStylesPart, styles);
    package.parse(kStylesPart, stream, budget, limits.max_inflated_bytes);
  }
  DocxDocumentHandler body(limits.max_text_bytes);
  {
    DocxXmlStream stream(kDocumentPart, body);
    package.parse(kDocumentPart, stream, budget, limits.max_inflated_bytes);
  }

  DocxDocument document;
  document.paragraphs.reserve(body.paragraphs.size());
  for (auto& paragraph : body.paragraphs) {
    std::string style = styles.default_paragraph;
    if (paragraph.style_id) {
      auto it = styles.names.find(*paragraph.style_id);
      // A known id gives the style's name and an unknown id is kept as it is; with no pStyle the
      // paragraph gets the default paragraph style. For example, "Heading1" with name "heading 1"
      // becomes "heading 1".
      style = it != styles.names.end() ? it->second : *paragraph.style_id;
    }
    document.paragraphs.push_back(DocxParagraph{std::move(paragraph.text), std::move(style)});
  }
  document.tables = std::move(body.tables);
  return document;
}

}  // namespace corvantis::orchestrator
