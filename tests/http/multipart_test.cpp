/*
 * Exercises MultipartParser, which is built from a Content-Type header and limits, takes body
 * bytes through any number of feed calls, may be told the body length with expect_body, and yields
 * a MultipartForm from finish. The tests check parsed names, filenames, content types and data.
 * They check that every way of splitting one body into feed calls gives the same form. They check
 * how size limits cap the kept bytes or raise HttpError with 413, and which malformed bodies or
 * types raise 400.
 */
#include "corvantis/http/multipart.h"

#include <gtest/gtest.h>

#include "corvantis/http/errors.h"

namespace corvantis::http {
namespace {

// The boundary is XyZ, so each delimiter below is --XyZ and the closing one is --XyZ--.
constexpr const char* kType = "multipart/form-data; boundary=XyZ";

// A body as a browser sends it: a preamble, a text field, a file with a quoted name, a closing
// boundary and an epilogue.
const std::string kBody =
    "ignored preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"mode\"\r\n"
    "\r\n"
    "merge\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"notes\\\".md\"\r\n"
    "Content-Type: text/markdown\r\n"
    "\r\n"
    "# Title\r\n--XyZnot a boundary\r\n\r\n"
    "--XyZ--\r\n"
    "epilogue --XyZ\r\n";

// One-shot helper: the whole body goes in one feed, then finish. Limits default to
// MultipartLimits{} and the type defaults to kType.
MultipartForm parse(const std::string& body, MultipartLimits limits = {}, const char* type = kType) {
  MultipartParser parser(type, limits);
  parser.feed(body);
  return parser.finish();
}

// Returns the status of the HttpError that action throws, or 0 when action returns normally. Any
// other exception escapes and fails the test.
int status_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const HttpError& e) {
    return e.status();
  }
  return 0;
}

// Compares two forms field by field and tags every failure with where, so a split test can say
// which cut broke. The ASSERT_EQ on the count returns early, before the loop could index past the
// end of b.
void expect_same(const MultipartForm& a, const MultipartForm& b, const std::string& where) {
  ASSERT_EQ(a.parts.size(), b.parts.size()) << where;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    EXPECT_EQ(a.parts[i].name, b.parts[i].name) << where;
    EXPECT_EQ(a.parts[i].filename, b.parts[i].filename) << where;
    EXPECT_EQ(a.parts[i].content_type, b.parts[i].content_type) << where;
    EXPECT_EQ(a.parts[i].data, b.parts[i].data) << where;
    EXPECT_EQ(a.parts[i].size, b.parts[i].size) << where;
  }
}

TEST(MultipartTest, ParsesFieldsAndFiles) {
  MultipartForm form = parse(kBody);
  ASSERT_EQ(form.parts.size(), 2u);
  EXPECT_EQ(form.text("mode"), "merge");
  const MultipartPart* file = form.find("file");
  ASSERT_NE(file, nullptr);
  // The backslash escapes in the quoted filename are undone, so each backslash-quote pair in the
  // header becomes a plain quote.
  EXPECT_EQ(file->filename, "my \"notes\".md");
  EXPECT_EQ(file->content_type, "text/markdown");
  EXPECT_EQ(file->headers.get("content-type"), "text/markdown");
  // Only the last CRLF before --XyZ-- belongs to the delimiter: the CRLF ahead of it stays in the
  // data, and --XyZ followed by other text is not taken as a boundary.
  EXPECT_EQ(file->data, "# Title\r\n--XyZnot a boundary\r\n");
  EXPECT_EQ(file->size, file->data.size());
  EXPECT_FALSE(file->exceeded);
  EXPECT_EQ(form.text("file"), std::nullopt);  // a file is not a text field
  EXPECT_EQ(form.find("absent"), nullptr);
}

// i walks every cut point and j every seventh point from i onward, so empty first and middle
// pieces are covered. The test returns at the first failure instead of repeating it for thousands
// of splits.
TEST(MultipartTest, EverySplitIntoTwoOrThreeFeedsGivesTheSameForm) {
  const MultipartForm whole = parse(kBody);
  for (std::size_t i = 0; i <= kBody.size(); ++i) {
    for (std::size_t j = i; j <= kBody.size(); j += 7) {
      MultipartParser parser(kType, {});
      parser.feed(std::string_view(kBody).substr(0, i));
      parser.feed(std::string_view(kBody).substr(i, j - i));
      parser.feed(std::string_view(kBody).substr(j));
      expect_same(parser.finish(), whole, "split at " + std::to_string(i) + "," + std::to_string(j));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// One byte per feed makes every delimiter, header line and CRLF straddle separate calls.
TEST(MultipartTest, ByteByByteFeedGivesTheSameForm) {
  MultipartParser parser(kType, {});
  for (char c : kBody) parser.feed(std::string_view(&c, 1));
  expect_same(parser.finish(), parse(kBody), "byte by byte");
}

// Bodies whose reading hinges on bytes that may arrive later: blanks after a delimiter (bounded
// padding) and a header block that ends exactly at its limit.
TEST(MultipartTest, BoundsThatWaitForMoreInputGiveTheSameFormWhateverTheSplit) {
  // One body and the number of parts it must yield however it is split.
  struct Case {
    const char* label;
    std::string body;
    std::size_t parts;
  };
  const std::string part_head = "Content-Disposition: form-data; name=\"a\"\r\n\r\n";
  const std::string head = "Content-Disposition: form-data; name=\"a\"\r\nX-Pad: ";
  const std::string block = head + std::string(200 - head.size(), 'p');  // exactly the header limit
  // 256 blanks after the opening delimiter are accepted and give one part. With 300 blanks the
  // body is still expected to parse without error, but to no parts. The third body's header text
  // is exactly 200 bytes before its closing CRLF CRLF and must pass, while headers_too_large below
  // fails.
  const Case cases[] = {
      {"padding_within_bound", "--XyZ" + std::string(256, ' ') + "\r\n" + part_head + "v\r\n--XyZ--", 1},
      {"padding_beyond_bound", "--XyZ" + std::string(300, ' ') + "\r\n" + part_head + "v\r\n--XyZ--", 0},
      {"header_block_at_limit", "--XyZ\r\n" + block + "\r\n\r\nv\r\n--XyZ--", 1},
  };
  // A 200-byte header limit makes header_block_at_limit sit exactly on the bound.
  MultipartLimits limits;
  limits.max_part_header_bytes = 200;
  for (const Case& c : cases) {
    const MultipartForm whole = parse(c.body, limits);
    EXPECT_EQ(whole.parts.size(), c.parts) << c.label;
    MultipartParser bytewise(kType, limits);
    for (char ch : c.body) bytewise.feed(std::string_view(&ch, 1));
    expect_same(bytewise.finish(), whole, std::string(c.label) + " byte by byte");
    // Every single cut from 1 to size-1 is tried, so for some cut the bytes that decide each bound
    // arrive only in the second feed.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      MultipartParser parser(kType, limits);
      parser.feed(std::string_view(c.body).substr(0, cut));
      parser.feed(std::string_view(c.body).substr(cut));
      expect_same(parser.finish(), whole, std::string(c.label) + " cut at " + std::to_string(cut));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(MultipartTest, ContentDispositionVariants) {
  // Four parts. filename* (UTF-8, percent-encoded) must win over a plain filename given later. A
  // quoted name may hold a semicolon. A header may continue on a line that starts with blanks. A
  // delimiter may be followed by blanks before its CRLF.
  const std::string body =
      "--b\r\n"
      "content-disposition: form-data; filename*=UTF-8''na%C3%AFve%20plan.pdf; name=doc; filename=\"fallback.pdf\"\r\n"
      "\r\n"
      "x\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"semi;colon\"; filename=\"\"\r\n"
      "\r\n"
      "\r\n"
      "--b\r\n"
      "Content-Disposition: form-data;\r\n"
      "  name=\"folded\"\r\n"
      "\r\n"
      "v\r\n"
      "--b  \r\n"
      "Content-Disposition: form-data; name=\"after-padding\"\r\n"
      "\r\n"
      "w\r\n"
      "--b--";
  // The type is given in mixed case with a quoted boundary and an extra charset parameter, and
  // must still be accepted.
  MultipartForm form = parse(body, {}, "Multipart/Form-Data; boundary=\"b\"; charset=utf-8");
  ASSERT_EQ(form.parts.size(), 4u);
  EXPECT_EQ(form.parts[0].name, "doc");
  EXPECT_EQ(form.parts[0].filename, "na\xC3\xAFve plan.pdf");
  // With no Content-Type header in the part, content_type stays empty.
  EXPECT_EQ(form.parts[0].content_type, "");
  EXPECT_EQ(form.parts[1].name, "semi;colon");
  // filename="" keeps an empty filename, and the data is empty because nothing comes between the
  // blank line and the CRLF of the next delimiter.
  EXPECT_EQ(form.parts[1].filename, "");
  EXPECT_EQ(form.parts[1].data, "");
  EXPECT_EQ(form.text("folded"), "v");
  EXPECT_EQ(form.text("after-padding"), "w");
}

// A body that is only --XyZ--, with no opening delimiter, yields a form with no parts.
TEST(MultipartTest, EmptyFormIsJustTheClosingBoundary) {
  EXPECT_TRUE(parse("--XyZ--").parts.empty());
}

struct LimitCase {
  const char* label;
  std::size_t size;
  bool is_file;
  int status;  // 0 when accepted
  bool exceeded;
};

class MultipartLimitTest : public ::testing::TestWithParam<LimitCase> {};

// With max_file_bytes 100 and max_field_bytes 50, an oversized file part is kept: size holds its
// true length, exceeded is set and data holds at most limit+1 bytes, so a 5000-byte file keeps
// 101. An oversized text field instead makes the parse throw 413.
TEST_P(MultipartLimitTest, KeepsAtMostOneByteBeyondTheLimit) {
  const LimitCase& c = GetParam();
  MultipartLimits limits;
  limits.max_file_bytes = 100;
  limits.max_field_bytes = 50;
  // The filename parameter is what makes the part a file, so it falls under max_file_bytes rather
  // than max_field_bytes.
  std::string disposition = c.is_file ? "name=\"f\"; filename=\"a.bin\"" : "name=\"f\"";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
                     std::string(c.size, 'a') + "\r\n--XyZ--\r\n";
  MultipartForm form;
  // form is assigned inside the lambda so the parsed result is still there when no exception is
  // thrown.
  int status = status_of([&] { form = parse(body, limits); });
  EXPECT_EQ(status, c.status);
  if (status != 0) return;
  ASSERT_EQ(form.parts.size(), 1u);
  EXPECT_EQ(form.parts[0].size, c.size);
  EXPECT_EQ(form.parts[0].exceeded, c.exceeded);
  // min(size, 101) means everything up to the limit, plus one more byte once the part is past it.
  EXPECT_EQ(form.parts[0].data.size(), std::min<std::size_t>(c.size, 101));
}

// The last argument names each instance by its label, so a failure reads file_one_over rather than
// an index.
INSTANTIATE_TEST_SUITE_P(Limits, MultipartLimitTest,
                         ::testing::Values(LimitCase{"file_at_limit", 100, true, 0, false},
                                           LimitCase{"file_one_over", 101, true, 0, true},
                                           LimitCase{"file_far_over", 5000, true, 0, true},
                                           LimitCase{"field_at_limit", 50, false, 0, false},
                                           LimitCase{"field_one_over", 51, false, 413, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The file is fed as 1024 pieces of 64 KiB, 67108864 bytes in all, through a 1000-byte limit. data
// must stay at 1001 bytes while size counts every byte.
TEST(MultipartTest, HugeFileFedInPiecesStaysBounded) {
  MultipartLimits limits;
  limits.max_file_bytes = 1000;
  MultipartParser parser(kType, limits);
  parser.feed("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big\"\r\n\r\n");
  const std::string piece(64 * 1024, 'z');
  const std::size_t pieces = 64 * 1024 * 1024 / piece.size();
  for (std::size_t i = 0; i < pieces; ++i) parser.feed(piece);
  parser.feed("\r\n--XyZ--");
  MultipartForm form = parser.finish();
  ASSERT_EQ(form.parts.size(), 1u);
  EXPECT_EQ(form.parts[0].size, pieces * piece.size());
  EXPECT_EQ(form.parts[0].data.size(), 1001u);
  EXPECT_TRUE(form.parts[0].exceeded);
}

// The room a file part holds: one allocation of about its size when the body's length is known,
// never more than its limit allows, and parts ending early hand back what they did not use.
TEST(MultipartTest, FileRoomFollowsTheDeclaredBodyAndTheLimit) {
  // room sums the capacity of each part's data. With the body length declared, room may exceed the
  // kept bytes by at most 4096 per file; without it, by half the kept bytes plus 4096. For one 3
  // MiB file under an 8 MiB limit, 3145728 bytes are kept, so the bound is 3149824 when declared
  // and 4722688 when not.
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n";
  auto body_of = [&](std::size_t files, std::size_t each) {
    std::string body;
    for (std::size_t i = 0; i < files; ++i) body += head + std::string(each, 'q') + "\r\n";
    return body + "--XyZ--\r\n";
  };
  struct Case {
    const char* label;
    std::size_t files, each, limit;
    bool declared;
  } cases[] = {{"one_file_declared", 1, 3 << 20, 8 << 20, true},
               {"one_file_undeclared", 1, 3 << 20, 8 << 20, false},
               {"many_small_files_declared", 40, 10000, 8 << 20, true},
               {"file_over_the_limit_declared", 1, 3 << 20, 1 << 20, true}};
  for (const Case& c : cases) {
    const std::string body = body_of(c.files, c.each);
    MultipartLimits limits;
    limits.max_file_bytes = c.limit;
    MultipartParser parser(kType, limits);
    if (c.declared) parser.expect_body(body.size());
    // The body is fed in 64 KiB slices, and the last slice is shorter.
    for (std::size_t at = 0; at < body.size(); at += 65536) parser.feed(std::string_view(body).substr(at, 65536));
    MultipartForm form = parser.finish();
    ASSERT_EQ(form.parts.size(), c.files) << c.label;
    std::size_t room = 0;
    for (const auto& part : form.parts) {
      EXPECT_EQ(part.data.size(), std::min(c.each, c.limit + 1)) << c.label;
      room += part.data.capacity();
    }
    const std::size_t kept = c.files * std::min(c.each, c.limit + 1);
    EXPECT_LE(room, c.declared ? kept + c.files * 4096 : kept + kept / 2 + 4096) << c.label;
  }
}

// With max_parts 3, four parts must throw 413.
TEST(MultipartTest, TooManyPartsIs413) {
  MultipartLimits limits;
  limits.max_parts = 3;
  std::string body;
  for (int i = 0; i < 4; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  body += "--XyZ--";
  EXPECT_EQ(status_of([&] { parse(body, limits); }), 413);
  // The search starts at index 1, which skips the opening --XyZ and lands on the second delimiter,
  // so the erase drops exactly the first part.
  body.erase(0, body.find("--XyZ", 1));  // three parts are fine
  EXPECT_EQ(parse(body, limits).parts.size(), 3u);
}

struct MalformedCase {
  const char* label;
  std::string body;
};

class MultipartMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MultipartMalformedTest, Is400) {
  MultipartLimits limits;
  // A 200-byte header limit lets headers_too_large overflow with only 300 pad bytes.
  limits.max_part_header_bytes = 200;
  EXPECT_EQ(status_of([&] { parse(GetParam().body, limits); }), 400);
}

// A full opening delimiter and header block; the cases add the data and an ending, which may be
// broken.
const std::string kPartHead = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";

// Each row names its defect. A final --XyZ with no trailing --, or with a single - after it,
// counts as unterminated, and bare LF line ends are not accepted in place of CRLF.
INSTANTIATE_TEST_SUITE_P(
    Bodies, MultipartMalformedTest,
    ::testing::Values(MalformedCase{"empty", ""},
                      MalformedCase{"no_boundary_at_all", "just text"},
                      MalformedCase{"no_closing_boundary", kPartHead + "value"},
                      MalformedCase{"closing_boundary_not_final", kPartHead + "value\r\n--XyZ"},
                      MalformedCase{"headers_never_end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
                      MalformedCase{"headers_too_large",
                                    "--XyZ\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\nv\r\n--XyZ--"},
                      MalformedCase{"header_without_colon", "--XyZ\r\nnonsense\r\n\r\nv\r\n--XyZ--"},
                      MalformedCase{"no_disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--"},
                      MalformedCase{"no_name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--"},
                      MalformedCase{"not_form_data",
                                    "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--"},
                      MalformedCase{"close_cut_short", kPartHead + "v\r\n--XyZ-"},
                      MalformedCase{"bare_lf_after_boundary", "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv"}),
    [](const auto& info) { return std::string(info.param.label); });

// The constructor alone must throw 400 when the boundary is missing or empty, when the type is not
// form-data (multipart/mixed included), or when the type is empty; the check does not wait for
// feed.
TEST(MultipartTest, ContentTypeWithoutBoundaryIs400) {
  for (const char* type : {"multipart/form-data", "multipart/form-data; boundary=", "application/json",
                           "multipart/mixed; boundary=x", ""}) {
    EXPECT_EQ(status_of([&] { MultipartParser(type, {}); }), 400) << type;
  }
}

}  // namespace
}  // namespace corvantis::http
