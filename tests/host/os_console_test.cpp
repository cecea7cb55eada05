// Console text: the formatter, the 512-byte blocks of a redirected stdout, the
// at-once output to a terminal, clrscr, and complain's line on stderr. Each case
// runs in a child of its own, since the console decides once what fd 1 is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "forked.h"
#include "os.h"
#include "process.h"

using rktest::console;
using rktest::forked;

namespace {

// Each row holds a call, since the arguments differ in type and number; the lambdas capture
// nothing and so convert to this plain function pointer.
struct format_case {
  const char* name;
  int (*call)();  // returns what printf returned
  std::string expected;
};
// googletest finds this by argument-dependent lookup and shows the row's name in its messages, in
// place of the struct's raw bytes.
void PrintTo(const format_case& c, std::ostream* os) {
  *os << c.name;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
const char* const null_text = nullptr;
const format_case format_cases[] = {
    {"text", [] { return rk::printf("plain\ttext\n"); }, "plain\ttext\n"},
    {"string", [] { return rk::printf("<%s|%s>", "COM2", ""); }, "<COM2|>"},
    {"null string", [] { return rk::printf("Opening %s...", null_text); }, "Opening (null)..."},
    {"int", [] { return rk::printf("%d %d %d", INT_MIN, 0, INT_MAX); }, "-2147483648 0 2147483647"},
    {"long", [] { return rk::printf("%ld|%ld|%ld|%ld", LONG_MIN, -1L, 0L, LONG_MAX); },
     "-9223372036854775808|-1|0|9223372036854775807"},
    {"report line",
     [] {
       // The numbers fit together: hi * 256 + lo is 3 * 256 + 0 = 768.
       return rk::printf("COM2 is set to %ld baud.(divisor = %ld, hi = %ld, lo = %ld )", 38400L,
                         768L, 3L, 0L);
     },
     "COM2 is set to 38400 baud.(divisor = 768, hi = 3, lo = 0 )"},
    {"char and percent", [] { return rk::printf("%c%c 100%%", 'o', 'k'); }, "ok 100%"},
    {"NUL char", [] { return rk::printf("a%cb", 0); }, std::string("a\0b", 3)},
    // Conversions the console does not know are text, and take no argument.
    {"unknown", [] { return rk::printf("%x %5d %lu %l%"); }, "%x %5d %lu %l%"},
};
#pragma GCC diagnostic pop

class Format : public testing::TestWithParam<format_case> {};

TEST_P(Format, PrintsTextAndCountsIt) {
  const format_case& c = GetParam();
  forked ch(console::pipe, [&] { return c.call(); });
  // The count comes back as the exit code, which keeps only the low 8 bits, so a row's text must
  // stay under 256 bytes: a count of 300 would arrive as 44.
  int count = ch.wait();
  EXPECT_EQ(ch.output(), c.expected);
  EXPECT_EQ(count, int(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Console, Format, testing::ValuesIn(format_cases), [](const auto& p) {
  std::string n = p.param.name;
  // googletest takes only letters, digits and underscores in these names, so "null string" becomes
  // "null_string"; two rows must not end up with the same name.
  for (char& ch : n) {
    ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  }
  return n;
});

// printf and putchar output, mixed, in the order a program wrote it.
std::string mixed_text() {
  // Must stay in step with write_mixed. The text is 2890 bytes, 300 lines of 7 fixed characters
  // plus 790 digits: five blocks of 512 and 330 bytes left for exit.
  std::string text;
  for (int i = 0; i < 300; i++) {
    text += "line " + std::to_string(i) + (i % 2 ? "!" : "?") + "\n";
  }
  return text;
}

void write_mixed() {
  for (int i = 0; i < 300; i++) {
    rk::printf("line %d", i);
    rk::putchar(i % 2 ? '!' : '?');
    rk::printf("\n");
  }
}

class Redirected : public testing::TestWithParam<console> {};

TEST_P(Redirected, WritesWholeBlocksAndTheRestAtExit) {
  // One byte short of a block, so the single putchar below completes it.
  const std::string block(511, 'x');
  forked ch(GetParam(), [&] {
    rk::printf("%s", block.c_str());
    forked::checkpoint();
    rk::putchar('y');
    forked::checkpoint();
    write_mixed();
    return 0;
  });
  ASSERT_TRUE(ch.reached());
  // The child is held at its checkpoint, so an empty answer is final and needs no waiting.
  EXPECT_EQ(ch.arrived(), "") << "511 bytes are not yet a block";
  ch.resume();
  ASSERT_TRUE(ch.reached());
  EXPECT_EQ(ch.arrived(), block + "y");
  ch.resume();
  EXPECT_EQ(ch.wait(), 0);
  // The first 512 bytes were taken by arrived(), so only the text after them is left here.
  EXPECT_EQ(ch.output(), mixed_text());
}

INSTANTIATE_TEST_SUITE_P(Console, Redirected, testing::Values(console::pipe, console::file),
                         [](const auto& p) { return rktest::name_of(p.param); });

// Both texts are far shorter than a block, so they can arrive before exit only if each call writes
// at once. arrived(11) waits for exactly "rate 38400\n".
TEST(Console, TerminalGetsEachCallAtOnce) {
  forked ch(console::terminal, [] {
    rk::printf("rate %ld\n", 38400L);
    forked::checkpoint();
    rk::putchar('!');
    forked::checkpoint();
    return 0;
  });
  ASSERT_TRUE(ch.reached());
  // The line end goes out as "\n": the terminal, not the console, adds CR.
  EXPECT_EQ(ch.arrived(11), "rate 38400\n");
  ch.resume();
  ASSERT_TRUE(ch.reached());
  EXPECT_EQ(ch.arrived(1), "!");
  ch.resume();
  EXPECT_EQ(ch.wait(), 0);
}

struct clrscr_case {
  console where;
  std::string expected;
};
void PrintTo(const clrscr_case& c, std::ostream* os) {
  *os << rktest::name_of(c.where);
}

class Clrscr : public testing::TestWithParam<clrscr_case> {};

TEST_P(Clrscr, ClearsOnlyATerminal) {
  forked ch(GetParam().where, [] {
    rk::printf("a\n");
    rk::clrscr();
    rk::printf("b\n");
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Console, Clrscr,
                         testing::Values(clrscr_case{console::pipe, "a\nb\n"},
                                         clrscr_case{console::file, "a\nb\n"},
                                         clrscr_case{console::terminal, "a\n\033[H\033[2Jb\n"}),
                         [](const auto& p) { return rktest::name_of(p.param.where); });

TEST(Console, ComplainWritesOneLineAfterPendingText) {
  forked ch(console::pipe, [] {
    // Puts both streams on one pipe so that their order shows. "Setting" is still pending when
    // complain runs; if it were not flushed first, it would come out at exit, after the complaint.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    rk::printf("Setting");
    rk::complain("cannot start the command interpreter", "COMSPEC is not set");
    return 0;
  });
  EXPECT_EQ(ch.wait(), 0);
  EXPECT_EQ(ch.output(), std::string("Setting") + program_invocation_short_name +
                             ": cannot start the command interpreter: COMSPEC is not set\n");
}

}  // namespace
