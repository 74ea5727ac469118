/*
 * Tests for BodyReader and QueryReader, which read request fields into plain values and record
 * each problem as a ValidationIssue on a shared Validator. Each test builds a Request, wraps it in
 * a reader with a Validator, performs reads, then calls finish(). finish() throws a
 * ValidationError carrying a 422 status and the issues, in the order the reads produced them. A
 * body that cannot serve as a JSON object yields exactly one body-level issue, recorded without
 * any field read. Later field reads on that body return empty values without adding issues.
 */
#include "corvantis/http/validation.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvantis::http {
namespace {

using core::Json;

// An empty content_type sets no Content-Type header at all, which the cases without a type rely
// on.
Request json_request(std::string body, std::string content_type = "application/json") {
  Request request;
  request.method = "POST";
  request.path = request.target = "/api/test";
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  request.body = std::move(body);
  return request;
}

// Gives an issue the same JSON shape as the expectations. "ctx" is added only when present, so
// expected objects without that key still compare equal.
Json issue_json(const ValidationIssue& issue) {
  Json out = {{"type", issue.type}, {"loc", issue.loc}, {"msg", issue.msg}, {"input", issue.input}};
  if (!issue.ctx.is_null()) out["ctx"] = issue.ctx;
  return out;
}

// Runs `reads` against `request`; the issues finish() reported, as JSON (an empty array when none).
Json issues_after(const Request& request, const std::function<void(BodyReader&)>& reads) {
  Validator validator;
  BodyReader body(request, validator);
  // Every read runs before finish(), so a test can inspect returned values and collect the issues
  // in one pass.
  reads(body);
  try {
    validator.finish();
  } catch (const ValidationError& e) {
    // Every failure caught here must carry the 422 status, not just the expected issues.
    EXPECT_EQ(e.status(), 422);
    Json out = Json::array();
    for (const auto& issue : e.issues()) out.push_back(issue_json(issue));
    return out;
  }
  return Json::array();
}

// ---- the body as a whole -----------------------------------------------------------------------

struct BodyCase {
  // Becomes the test-name suffix through the naming lambda, so each label must be unique and use
  // only letters, digits and underscores.
  const char* label;
  std::string content_type;
  std::string body;
  Json expected_issue;  // null when the body is usable
};

class BodyShapeTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyShapeTest, OneIssueForAnUnusableBodyAndNoFieldIssuesAfterIt) {
  const BodyCase& c = GetParam();
  Validator validator;
  // The body is parsed while the reader is built, so a broken body's issue exists before any field
  // is read.
  BodyReader body(json_request(c.body, c.content_type), validator);
  std::string name = body.required_string("name");  // would add "missing" on a usable empty object
  // For a usable body, the object {"name":"n"} makes the read return "n" and finish() pass.
  if (c.expected_issue.is_null()) {
    EXPECT_TRUE(body.usable());
    EXPECT_EQ(name, "n");
    EXPECT_NO_THROW(validator.finish());
    return;
  }
  // An unusable body reads as an empty object, and required_string returns "" without recording
  // "missing", so exactly one issue remains.
  EXPECT_FALSE(body.usable());
  EXPECT_EQ(name, "");
  EXPECT_EQ(body.json(), Json::object());
  try {
    validator.finish();
    // Reached only when finish() fails to throw.
    ADD_FAILURE() << "no ValidationError";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(issue_json(e.issues()[0]), c.expected_issue);
  }
}

// Shared by two kinds of failure: a content type that is not accepted as JSON, and a JSON value
// that is not an object.
const Json kNotObject = "Input should be a valid dictionary or object to extract fields from";

// Content types match case-insensitively, ignore parameters after ';' and accept a +json suffix
// only after a non-empty prefix. An empty or null body is "missing" with null input, whatever the
// type. A rejected type reports the raw text as input, while a parsed non-object reports the
// parsed value, for example [1,2]. For a parse error, loc adds a character offset: in {"name": }
// the '}' sits at offset 9. The depth and range cases report offset 0.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyShapeTest,
    ::testing::Values(
        BodyCase{"json", "application/json", R"({"name":"n"})", nullptr},
        BodyCase{"json_charset", "application/json; charset=utf-8", R"({"name":"n"})", nullptr},
        BodyCase{"json_upper_case", "Application/JSON", R"({"name":"n"})", nullptr},
        BodyCase{"plus_json", "application/vnd.api+json", R"({"name":"n"})", nullptr},
        BodyCase{"empty_json", "application/json", "",
                 {{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}, {"input", nullptr}}},
        BodyCase{"json_null", "application/json", " null ",
                 {{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}, {"input", nullptr}}},
        BodyCase{"empty_no_type", "", "",
                 {{"type", "missing"}, {"loc", {"body"}}, {"msg", "Field required"}, {"input", nullptr}}},
        // A page can post text/plain cross-site without a preflight: it must never be taken as JSON.
        BodyCase{"json_text_as_plain", "text/plain", R"({"name":"n"})",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", R"({"name":"n"})"}}},
        BodyCase{"json_text_without_type", "", R"({"name":"n"})",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", R"({"name":"n"})"}}},
        BodyCase{"form", "application/x-www-form-urlencoded", "name=n",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", "name=n"}}},
        BodyCase{"text_json_is_not_json", "text/json", R"({"name":"n"})",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", R"({"name":"n"})"}}},
        BodyCase{"bare_plus_json", "application/+json", R"({"name":"n"})",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", R"({"name":"n"})"}}},
        BodyCase{"array", "application/json", "[1,2]",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", {1, 2}}}},
        BodyCase{"string", "application/json", R"("hi")",
                 {{"type", "model_attributes_type"}, {"loc", {"body"}}, {"msg", kNotObject}, {"input", "hi"}}},
        BodyCase{"bad_key", "application/json", "{bad",
                 {{"type", "json_invalid"}, {"loc", {"body", 1}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Expecting property name enclosed in double quotes"}}}}},
        BodyCase{"missing_value", "application/json", R"({"name": })",
                 {{"type", "json_invalid"}, {"loc", {"body", 9}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Expecting value"}}}}},
        BodyCase{"extra_data", "application/json", R"({"name":"n"} x)",
                 {{"type", "json_invalid"}, {"loc", {"body", 13}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Extra data"}}}}},
        BodyCase{"truncated", "application/json", R"({"name":"n")",
                 {{"type", "json_invalid"}, {"loc", {"body", 11}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Expecting ',' delimiter"}}}}},
        // Copying or rendering a document this deep would exhaust the stack.
        BodyCase{"nested_too_deeply", "application/json", std::string(100000, '[') + std::string(100000, ']'),
                 {{"type", "json_invalid"}, {"loc", {"body", 0}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Document nested too deeply"}}}}},
        BodyCase{"float_beyond_double", "application/json", R"({"name":"n","x":1e400})",
                 {{"type", "json_invalid"}, {"loc", {"body", 0}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Number out of range"}}}}},
        BodyCase{"nested_field_too_deeply", "application/json",
                 R"({"name":"n","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                 {{"type", "json_invalid"}, {"loc", {"body", 0}}, {"msg", "JSON decode error"}, {"input", Json::object()},
                  {"ctx", {{"error", "Document nested too deeply"}}}}}),
    [](const auto& info) { return std::string(info.param.label); });

// No field is read here, so the issue comes only from constructing the reader, and detail() keeps
// its ctx.
TEST(BodyReaderTest, InvalidJsonDetailCarriesTheContext) {
  Validator validator;
  BodyReader body(json_request("{bad"), validator);
  try {
    validator.finish();
    FAIL() << "no ValidationError";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.detail()[0]["ctx"], Json({{"error", "Expecting property name enclosed in double quotes"}}));
  }
}

// The invalid 0xFF byte becomes U+FFFD (EF BF BD), so the raw-text input stays valid UTF-8.
TEST(BodyReaderTest, NonUtf8TextBodyIsReportedAsReadableText) {
  Json issues = issues_after(json_request("ab\xff", "text/plain"), [](BodyReader&) {});
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["input"], "ab\xEF\xBF\xBD");
}

// ---- single fields -----------------------------------------------------------------------------

enum class Read { RequiredString, RequiredInt, RequiredBool, OptionalNumber, OptionalObject, OptionalArray, StringList };

// Reads field "x" with the accessor chosen by kind, so one parameterized test covers every
// coercion.
Json read_x(BodyReader& body, Read kind) {
  // Optional readers return an empty value when no value is produced, which maps here to JSON null
  // so it can be compared with a null expectation.
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  switch (kind) {
    case Read::RequiredString: return body.required_string("x");
    case Read::RequiredInt: return body.required_int("x");
    case Read::RequiredBool: return body.required_bool("x");
    case Read::OptionalNumber: return or_null(body.optional_number("x"));
    case Read::OptionalObject: return or_null(body.optional_object("x"));
    case Read::OptionalArray: return or_null(body.optional_array("x"));
    case Read::StringList: return or_null(body.optional_string_list("x"));
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

struct FieldCase {
  Read kind;
  std::string value;  // JSON text of "x"
  Json expected;      // the value read, when no issue is expected
  std::string issue;  // expected issue type, "" for none
};

class FieldCoercionTest : public ::testing::TestWithParam<FieldCase> {};

// On failure the issue sits at ["body","x"], and its input is the uncoerced value: for "5.5" that
// is the string, not a number.
TEST_P(FieldCoercionTest, ReadsOrReportsAtTheFieldLocation) {
  const FieldCase& c = GetParam();
  // For example, value "5" gives the body {"x":5}.
  const std::string text = R"({"x":)" + c.value + "}";
  Json value;
  Json issues = issues_after(json_request(text), [&](BodyReader& body) { value = read_x(body, c.kind); });
  if (c.issue.empty()) {
    EXPECT_EQ(issues, Json::array()) << text;
    EXPECT_EQ(value, c.expected) << text;
    return;
  }
  ASSERT_EQ(issues.size(), 1u) << text;
  EXPECT_EQ(issues[0]["type"], c.issue) << text;
  EXPECT_EQ(issues[0]["loc"], Json({"body", "x"})) << text;
  EXPECT_EQ(issues[0]["input"], Json::parse(c.value)) << text;
}

// Strings are never coerced: numbers, null and objects fail with string_type, while the empty
// string is accepted.
INSTANTIATE_TEST_SUITE_P(
    Strings, FieldCoercionTest,
    ::testing::Values(FieldCase{Read::RequiredString, R"("a")", "a", ""},
                      FieldCase{Read::RequiredString, R"("")", "", ""},
                      FieldCase{Read::RequiredString, "5", nullptr, "string_type"},
                      FieldCase{Read::RequiredString, "null", nullptr, "string_type"},
                      FieldCase{Read::RequiredString, "{}", nullptr, "string_type"}));

// Numeric strings are trimmed and parsed, and whole floats such as 5.0 or "3.000" become ints. A
// fractional number gives int_from_float, but a fractional string gives int_parsing. The range is
// signed 64-bit: 9223372036854775807 passes, while one more, or 1e30, gives int_parsing_size.
// Booleans, null and arrays give int_type.
INSTANTIATE_TEST_SUITE_P(
    Integers, FieldCoercionTest,
    ::testing::Values(FieldCase{Read::RequiredInt, "-5", -5, ""},
                      FieldCase{Read::RequiredInt, "5.0", 5, ""},
                      FieldCase{Read::RequiredInt, R"("12")", 12, ""},
                      FieldCase{Read::RequiredInt, R"(" +7 ")", 7, ""},
                      FieldCase{Read::RequiredInt, R"("3.000")", 3, ""},
                      FieldCase{Read::RequiredInt, "9223372036854775807", 9223372036854775807LL, ""},
                      FieldCase{Read::RequiredInt, "5.5", nullptr, "int_from_float"},
                      FieldCase{Read::RequiredInt, R"("5.5")", nullptr, "int_parsing"},
                      FieldCase{Read::RequiredInt, R"("abc")", nullptr, "int_parsing"},
                      FieldCase{Read::RequiredInt, R"("")", nullptr, "int_parsing"},
                      FieldCase{Read::RequiredInt, R"("1 2")", nullptr, "int_parsing"},
                      FieldCase{Read::RequiredInt, R"("99999999999999999999")", nullptr, "int_parsing_size"},
                      FieldCase{Read::RequiredInt, "9223372036854775808", nullptr, "int_parsing_size"},
                      FieldCase{Read::RequiredInt, "1e30", nullptr, "int_parsing_size"},
                      FieldCase{Read::RequiredInt, "true", nullptr, "int_type"},
                      FieldCase{Read::RequiredInt, "null", nullptr, "int_type"},
                      FieldCase{Read::RequiredInt, "[1]", nullptr, "int_type"}));

// Only the numbers 0 and 1 count as booleans, so 2 gives bool_parsing. Word strings match without
// regard to case ("YES", "N"), and "" is rejected. Null and arrays give bool_type.
INSTANTIATE_TEST_SUITE_P(
    Booleans, FieldCoercionTest,
    ::testing::Values(FieldCase{Read::RequiredBool, "true", true, ""},
                      FieldCase{Read::RequiredBool, "0", false, ""},
                      FieldCase{Read::RequiredBool, "1", true, ""},
                      FieldCase{Read::RequiredBool, R"("YES")", true, ""},
                      FieldCase{Read::RequiredBool, R"("off")", false, ""},
                      FieldCase{Read::RequiredBool, R"("t")", true, ""},
                      FieldCase{Read::RequiredBool, R"("N")", false, ""},
                      FieldCase{Read::RequiredBool, "2", nullptr, "bool_parsing"},
                      FieldCase{Read::RequiredBool, R"("maybe")", nullptr, "bool_parsing"},
                      FieldCase{Read::RequiredBool, R"("")", nullptr, "bool_parsing"},
                      FieldCase{Read::RequiredBool, "null", nullptr, "bool_type"},
                      FieldCase{Read::RequiredBool, "[]", nullptr, "bool_type"}));

// Integers widen to doubles, and strings are trimmed and may use exponents: " -2.5e1 " gives
// -25.0. Null is treated as not given, with no issue. "inf" and trailing text are rejected, and
// booleans give float_type.
INSTANTIATE_TEST_SUITE_P(
    Numbers, FieldCoercionTest,
    ::testing::Values(FieldCase{Read::OptionalNumber, "1.5", 1.5, ""},
                      FieldCase{Read::OptionalNumber, "3", 3.0, ""},
                      FieldCase{Read::OptionalNumber, R"(" -2.5e1 ")", -25.0, ""},
                      FieldCase{Read::OptionalNumber, "null", nullptr, ""},
                      FieldCase{Read::OptionalNumber, R"("1.5x")", nullptr, "float_parsing"},
                      FieldCase{Read::OptionalNumber, R"("inf")", nullptr, "float_parsing"},
                      FieldCase{Read::OptionalNumber, "true", nullptr, "float_type"}));

// A string is never parsed into a structure, so "{}" gives dict_type. A single string is not
// wrapped into a list.
INSTANTIATE_TEST_SUITE_P(
    Structures, FieldCoercionTest,
    ::testing::Values(FieldCase{Read::OptionalObject, R"({"a":[1]})", {{"a", {1}}}, ""},
                      FieldCase{Read::OptionalObject, "[]", nullptr, "dict_type"},
                      FieldCase{Read::OptionalObject, R"("{}")", nullptr, "dict_type"},
                      FieldCase{Read::OptionalArray, "[1,\"a\"]", {1, "a"}, ""},
                      FieldCase{Read::OptionalArray, "{}", nullptr, "list_type"},
                      FieldCase{Read::StringList, R"(["a","b"])", {"a", "b"}, ""},
                      FieldCase{Read::StringList, R"("a")", nullptr, "list_type"}));

// Each non-string item gets its own issue at its index, here 1 and 3, and the whole list reads as
// empty.
TEST(BodyReaderTest, StringListReportsEachBadItemAtItsIndex) {
  Json issues = issues_after(json_request(R"({"x":["a",1,"b",null]})"),
                             [](BodyReader& body) { EXPECT_EQ(body.optional_string_list("x"), std::nullopt); });
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["loc"], Json({"body", "x", 1}));
  EXPECT_EQ(issues[0]["input"], 1);
  EXPECT_EQ(issues[1]["loc"], Json({"body", "x", 3}));
  EXPECT_EQ(issues[1]["input"], nullptr);
}

// A missing field reports the whole parsed body as input, not null.
TEST(BodyReaderTest, MissingRequiredFieldShowsTheWholeBody) {
  Json issues = issues_after(json_request(R"({"other":1})"), [](BodyReader& body) { body.required_string("message"); });
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0], Json({{"type", "missing"},
                             {"loc", {"body", "message"}},
                             {"msg", "Field required"},
                             {"input", {{"other", 1}}}}));
}

// Issues follow the order of the reads, not the key order in the body. int_or still reports a
// present bad value instead of quietly using its default.
TEST(BodyReaderTest, EveryBadFieldIsReportedInReadingOrder) {
  Json issues = issues_after(json_request(R"({"name":1,"count":"many","flag":"perhaps","tags":{}})"),
                             [](BodyReader& body) {
                               body.required_string("name");
                               body.int_or("count", 3);
                               body.required_bool("flag");
                               body.optional_array("tags");
                               body.required_string("absent");
                             });
  ASSERT_EQ(issues.size(), 5u);
  std::vector<std::string> types;
  for (const auto& issue : issues) types.push_back(issue["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"string_type", "int_parsing", "bool_parsing", "list_type", "missing"}));
  EXPECT_EQ(issues[1]["msg"], "Input should be a valid integer, unable to parse string as an integer");
}

// Defaults apply only to absent keys. Optional readers treat null as not given, and optional_any
// tells a present null (JSON null) apart from absence (empty).
TEST(BodyReaderTest, DefaultsApplyOnlyWhenAbsentAndNullIsAnErrorForNonOptionalFields) {
  Validator validator;
  BodyReader body(json_request(R"({"source":null,"limit":null,"focus":false})"), validator);
  EXPECT_EQ(body.string_or("missing", "external-api"), "external-api");
  EXPECT_EQ(body.int_or("missing", 7), 7);
  EXPECT_FALSE(body.bool_or("focus", true));
  EXPECT_DOUBLE_EQ(body.number_or("missing", 0.5), 0.5);
  EXPECT_EQ(body.optional_string("source"), std::nullopt);  // optional: null is "not given"
  EXPECT_EQ(body.optional_any("limit"), Json(nullptr));
  EXPECT_EQ(body.optional_any("missing"), std::nullopt);
  // None of the reads above recorded an issue.
  EXPECT_TRUE(validator.ok());
  EXPECT_EQ(body.string_or("source", "x"), "x");  // non-optional with a default: null is the type's error
  // Like string_or, this returns the default for a null value but records the type's error.
  EXPECT_EQ(body.int_or("limit", 4), 4);
  EXPECT_FALSE(validator.ok());
  // The failed reads have made ok() false, so finish() throws.
  EXPECT_THROW(validator.finish(), ValidationError);
}

// ---- query parameters --------------------------------------------------------------------------

TEST(QueryReaderTest, CoercesAndReportsUnderQuery) {
  // The empty body matters only for construction; all reads here come from the query string.
  Request request = json_request("");
  // Values are percent-decoded: name=x%20y reads as "x y".
  request.query = QueryParams("limit=abc&page=2&verbose=on&strict=perhaps&name=x%20y");
  Validator validator;
  QueryReader query(request, validator);
  // Query values are always text, so "2" is parsed to 2 and "on" to true.
  EXPECT_EQ(query.int_or("page", 1), 2);
  EXPECT_EQ(query.optional_int("absent"), std::nullopt);
  EXPECT_TRUE(query.bool_or("verbose", false));
  EXPECT_EQ(query.required_string("name"), "x y");
  EXPECT_EQ(query.string_or("other", "d"), "d");
  // An unparsable present value returns the default but still records int_parsing.
  EXPECT_EQ(query.int_or("limit", 50), 50);
  // "perhaps" likewise returns the default true and records bool_parsing.
  EXPECT_TRUE(query.bool_or("strict", true));
  // A missing required query value returns "" and reports null input, unlike the body's
  // whole-object input.
  EXPECT_EQ(query.required_string("project"), "");
  try {
    validator.finish();
    FAIL() << "no ValidationError";
  } catch (const ValidationError& e) {
    // Three issues, for limit, strict and project, in reading order. The successful and defaulted
    // reads add none.
    ASSERT_EQ(e.issues().size(), 3u);
    EXPECT_EQ(issue_json(e.issues()[0]),
              Json({{"type", "int_parsing"},
                    {"loc", {"query", "limit"}},
                    {"msg", "Input should be a valid integer, unable to parse string as an integer"},
                    {"input", "abc"}}));
    EXPECT_EQ(issue_json(e.issues()[1])["type"], "bool_parsing");
    EXPECT_EQ(issue_json(e.issues()[2]),
              Json({{"type", "missing"}, {"loc", {"query", "project"}}, {"msg", "Field required"}, {"input", nullptr}}));
  }
}

}  // namespace
}  // namespace corvantis::http
