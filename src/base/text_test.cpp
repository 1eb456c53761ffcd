// The text layer: UTF-8 decoding, quoting and its inverse.

#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace orv::base {
namespace {

TEST(DecodeRune, WidthAndCodePointOrZeroForEveryInvalidForm) {
  struct Case {
    std::string_view bytes;
    int width;
    char32_t rune;  // when width > 0
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", 1, U'a'},
           {std::string_view("\0", 1), 1, 0},
           {"\x7f", 1, 0x7F},
           {"\xc2\x80", 2, 0x80},
           {"\xdf\xbf", 2, 0x7FF},
           {"\xe0\xa0\x80", 3, 0x800},
           {"\xed\x9f\xbf", 3, 0xD7FF},
           {"\xef\xbf\xbd", 3, 0xFFFD},
           {"\xf0\x90\x80\x80", 4, 0x10000},
           {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
           {"\xe2\x82\xac rest", 3, 0x20AC},  // only the first character is read
           {"\x80", 0, 0},                    // a continuation byte alone
           {"\xc0\xaf", 0, 0},                // overlong
           {"\xc1\xbf", 0, 0},                // overlong
           {"\xe0\x9f\xbf", 0, 0},            // overlong
           {"\xf0\x8f\xbf\xbf", 0, 0},        // overlong
           {"\xed\xa0\x80", 0, 0},            // a surrogate
           {"\xf4\x90\x80\x80", 0, 0},        // above U+10FFFF
           {"\xf5\x80\x80\x80", 0, 0},
           {"\xff", 0, 0},
           {"\xc3", 0, 0},                    // cut short
           {"\xe2\x82", 0, 0},
           {"\xf0\x9f\x98", 0, 0},
           {"\xc3(", 0, 0},                   // not a continuation byte
       }) {
    char32_t r = 0;
    EXPECT_EQ(DecodeRune(c.bytes, 0, r), c.width) << testing::PrintToString(c.bytes);
    if (c.width > 0) {
      EXPECT_EQ(r, c.rune) << testing::PrintToString(c.bytes);
    } else {
      EXPECT_FALSE(ValidUTF8(c.bytes)) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(AppendRune, EncodesWhatDecodeRuneReads) {
  for (char32_t r : {char32_t(0), char32_t(0x7F), char32_t(0x80), char32_t(0x7FF), char32_t(0x800),
                     char32_t(0xD7FF), char32_t(0xE000), char32_t(0xFFFD), char32_t(0x10000), char32_t(0x10FFFF)}) {
    std::string s;
    AppendRune(s, r);
    char32_t back = 0;
    EXPECT_EQ(DecodeRune(s, 0, back), int(s.size())) << uint32_t(r);
    EXPECT_EQ(back, r);
  }
}

// One table for both directions: Quote gives quoted; Unquote of its body gives the text back (for text
// that is valid UTF-8; \x escapes of invalid bytes give back the raw byte).
TEST(Quote, TableOfEscapesAndTheirInverse) {
  struct Case {
    std::string_view text, quoted;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", R"("")"},
           {"plain text 123", R"("plain text 123")"},
           {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
           {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // printable: unchanged
           {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},  // C1 control, no-break space, soft hyphen
           {"a\u200bb\u2028\u2029\ufeff", R"("a\u200bb\u2028\u2029\ufeff")"},  // invisible and line breaks
           {"\u2060\ue000", R"("\u2060\ue000")"},            // a format character, private use
           {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
           {"\xff\xc3(", R"("\xff\xc3(")"},  // bytes that are not UTF-8, one escape each
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
       }) {
    EXPECT_EQ(Quote(c.text), c.quoted) << testing::PrintToString(c.text);
    std::string appended = "x=";
    AppendQuoted(appended, c.text);
    EXPECT_EQ(appended, "x=" + std::string(c.quoted));
    auto back = Unquote(c.quoted.substr(1, c.quoted.size() - 2));
    ASSERT_TRUE(back) << c.quoted;
    EXPECT_EQ(*back, c.text) << c.quoted;
  }
}

TEST(Unquote, DecodesEveryEscapeFormOrGivesNothing) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(\101\x42\u0043\U00000044)", "ABCD"},
           {R"(\303\251)", "\u00e9"},  // octal bytes
           {R"(\xff)", "\xff"},        // a raw byte
           {"\xff", "\ufffd"},         // an invalid byte unescaped becomes U+FFFD
           {R"(\')", std::nullopt},
           {R"(\400)", std::nullopt},  // above a byte
           {R"(\12)", std::nullopt},
           {R"(\x4)", std::nullopt},
           {R"(\xg0)", std::nullopt},
           {R"(\ud800)", std::nullopt},  // a surrogate
           {R"(\U00110000)", std::nullopt},
           {R"(a"b)", std::nullopt},
           {"a\nb", std::nullopt},
           {"trailing\\", std::nullopt},
       }) {
    auto got = Unquote(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
    } else {
      ASSERT_TRUE(got) << c.body;
      EXPECT_EQ(*got, *c.want) << c.body;
    }
  }
}

}  // namespace
}  // namespace orv::base
