// The DOS start-up's argument splitter, built natively: each case gives a
// command tail and the arguments it must give. The store is exactly as large as
// the splitter says it needs (length + 1), so the sanitizer build catches an
// overrun.
#include "args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& tail, unsigned length, int max_args = 64) {
  std::vector<char> text(tail.begin(), tail.end());  // no NUL after it
  std::vector<char> store(length + 1);
  std::vector<char*> argv(max_args + 1, reinterpret_cast<char*>(1));
  int n = rk::dos::split_arguments(text.data(), length, store.data(), argv.data(), max_args);
  EXPECT_EQ(argv[n], nullptr) << "the list ends with a null entry";
  return std::vector<std::string>(argv.begin(), argv.begin() + n);
}

std::vector<std::string> split(const std::string& tail) {
  return split(tail, unsigned(tail.size()));
}

using args = std::vector<std::string>;

struct split_case {
  const char* tail;
  args expected;
};

TEST(DosArguments, SplitsAsTheStartUpDoes) {
  const split_case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"a", {"a"}},
      {" a  b\t\tc ", {"a", "b", "c"}},  // a run of blanks counts as one
      {"\"b c\"", {"b c"}},              // quotes dropped, blanks kept
      {"\"a\tb\"", {"a\tb"}},
      {"x\"y z\"w v", {"xy zw", "v"}},  // a quoted stretch inside an argument
      {"\"\"", {""}},                   // an empty argument still counts
      {"a \"\" b", {"a", "", "b"}},
      {"d\\\"e", {"d\"e"}},             // backslash before a quote: a literal quote
      {"\\\"a b\\\"", {"\"a", "b\""}},  // ... which does not start a quoted stretch
      {"\"a \\\" b\"", {"a \" b"}},     // ... also inside one
      {"\\\\\"", {"\\\""}},             // only the backslash right before the quote
      {"C:\\DIR\\F.TXT x\\", {"C:\\DIR\\F.TXT", "x\\"}},  // other backslashes stay
      {"\"open a b", {"open a b"}},                       // an unended quote runs to the end
      {"RATESHW2", {"RATESHW2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("tail: ") + c.tail);
    EXPECT_EQ(split(c.tail), c.expected);
  }
}

TEST(DosArguments, ReadsNothingPastTheLength) {
  // The tail in the program segment prefix is followed by a carriage return and
  // whatever the rest of the prefix holds; only the counted part is used.
  EXPECT_EQ(split("ab cd", 4), (args{"ab", "c"}));
  EXPECT_EQ(split("x\\\"", 2), (args{"x\\"}));  // the quote after the end does not count
  EXPECT_EQ(split("   \"  ", 3), (args{}));
}

TEST(DosArguments, DropsArgumentsPastTheMaximum) {
  EXPECT_EQ(split("a b c d", 7, 2), (args{"a", "b"}));
  EXPECT_EQ(split("a b", 3, 0), (args{}));
}

TEST(DosArguments, LongestTailFitsTheStore) {
  // 127 characters, the most a tail holds, as 64 one-letter arguments.
  std::string tail;
  for (int i = 0; i < 64; i++) {
    tail += std::string(i == 0 ? "" : " ") + char('a' + i % 26);
  }
  ASSERT_EQ(tail.size(), 127u);
  args got = split(tail);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[63], "l");
}

}  // namespace
