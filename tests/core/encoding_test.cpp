/*
 * Checks the text helpers for standard and URL-safe base64, with and without padding, along with
 * the text the decoders refuse. It also covers UTF-8 validation and the replacement of ill-formed
 * bytes with U+FFFD, counting and cutting by code points, full Unicode lowercasing and NFKC
 * normalisation. The UTF-8 cases run through a parameterised suite, so is_valid_utf8, utf8_strict
 * and utf8_replace are checked against the same bytes.
 */
#include <gtest/gtest.h>

#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

TEST(Base64Test, RfcVectorsRoundTrip) {
  // Covers every length remainder: one, two and zero leftover bytes give two, one and no padding
  // signs, each checked in both directions.
  const std::pair<const char*, const char*> vectors[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain);
  }
  std::string all_bytes;
  // Every byte value from 0 to 255 must come back unchanged through both alphabets.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all_bytes)), all_bytes);
  EXPECT_EQ(base64url_decode(base64url_encode(all_bytes)), all_bytes);
}

TEST(Base64Test, UrlAlphabetAndPadding) {
  // FB FF BF splits into the 6-bit values 62, 63, 62, 63, the two symbols where the alphabets
  // differ: '+' and '/' in standard, '-' and '_' in URL-safe.
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  // URL-safe output drops padding unless the second argument asks for it.
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("f", true), "Zg==");
  EXPECT_EQ(base64_decode("Zg"), "f");  // missing padding is accepted
  // The URL-safe decoder accepts padding as well.
  EXPECT_EQ(base64url_decode("Zg=="), "f");
}

TEST(Base64Test, RefusesMalformedText) {
  // Refused: a foreign symbol, lengths leaving one stray character, too few or too many padding
  // signs, padding at the start or in the middle, a space, and URL-safe symbols given to the
  // standard decoder.
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg=", "Z===", "=Zg", "Zg==Zg==", "Zm 9v", "-_-_"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(base64url_decode("+/+/"), std::nullopt);
}

// The bytes, whether they are well-formed, and what replacement should turn them into.
struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string replaced;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidatesAndReplacesMaximalSubparts) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(utf8_strict(c.bytes).has_value(), c.valid);
  EXPECT_EQ(utf8_replace(c.bytes), c.replaced);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Ill-formed input gets one U+FFFD per maximal subpart. After C0, E0 80, ED A0 or F4 90 no valid
// sequence can follow, so each byte is replaced alone, while E2 82 is a valid but unfinished
// prefix and becomes a single replacement.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Test,
    ::testing::Values(Utf8Case{"plain ascii", true, "plain ascii"}, Utf8Case{"\xC3\xA9", true, "\xC3\xA9"},
                      Utf8Case{"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
                      Utf8Case{"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                // U+10FFFF
                      Utf8Case{std::string("a\0b", 3), true, std::string("a\0b", 3)},
                      Utf8Case{"\xC0\xAF", false, R + R},                                   // overlong "/"
                      Utf8Case{"\xE0\x80\xAF", false, R + R + R},                           // overlong
                      Utf8Case{"\xED\xA0\x80", false, R + R + R},                           // surrogate
                      Utf8Case{"\xF4\x90\x80\x80", false, R + R + R + R},                   // above U+10FFFF
                      Utf8Case{"\xE2\x82", false, R},                                       // truncated: one subpart
                      Utf8Case{"x\xFFy", false, "x" + R + "y"},
                      // The example of the Unicode standard (U+FFFD substitution of maximal subparts).
                      Utf8Case{"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                               "a" + R + R + R + "b" + R + "c" + R + R + "d"}));

// The text is 1 + 2 + 3 + 4 = 10 bytes but four code points. Prefixes cut only at code point
// boundaries, and a count past the end returns the whole text.
TEST(Utf8Test, LengthAndPrefixCountCodePoints) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(utf8_length(text), 4u);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix(text, 99), text);
  EXPECT_EQ(utf8_length("\xE2\x82x"), 3u);  // ill-formed bytes count one each
  // A prefix of two takes the two stray bytes, since each counts as one.
  EXPECT_EQ(utf8_prefix("\xE2\x82x", 2), "\xE2\x82");
}

// Full mappings can change length and depend on context. İ becomes i plus a combining dot, and
// capital sigma lowers to final ς only at the end of a word.
TEST(Utf8Test, UnicodeLowerUsesFullMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Pay With CARD", "pay with card"},
      {"\xC3\x89" "COLE", "\xC3\xA9" "cole"},                                     // É
      {"\xC4\xB0", "i\xCC\x87"},                                            // İ -> i + combining dot
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                              // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                              // ΣΟ: medial sigma
      {"\xCE\xA3", "\xCF\x83"},                                              // Σ alone
      {"\xCE\x9F\xCE\xA3'\xCE\x9F", "\xCE\xBF\xCF\x83'\xCE\xBF"},              // an apostrophe does not end the word
      {"x\xFFY", "x\xFFy"},                                                 // ill-formed bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

// NFKC folds compatibility forms (a ligature, a full-width letter, a circled digit) and composes e
// plus acute into é. A NUL byte passes through, and unlike unicode_lower, an ill-formed byte is
// replaced with U+FFFD.
TEST(Utf8Test, NfkcNormalises) {
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");         // ligature
  EXPECT_EQ(nfkc("\xEF\xBC\xA1\xE2\x91\xA0"), "A1");  // full-width A, circled one
  EXPECT_EQ(nfkc("e\xCC\x81"), "\xC3\xA9");      // e + combining acute composes
  EXPECT_EQ(nfkc(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(nfkc("x\xFF"), "x" + R);
  EXPECT_EQ(nfkc(""), "");
}

}  // namespace
}  // namespace corvantis::core
