// The DOS programs in DOSBox, headless: a UART, a timer, a video BIOS and a
// command interpreter that no one here wrote. Each test is one DOSBox session
// whose autoexec runs the commands; the test judges the files, folders and
// serial bytes that the session leaves. Exit codes reach the host as folders:
// "IF ERRORLEVEL n MD X" (DOSBox's shell creates the file of a redirected
// IF ... ECHO even when the condition is false).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosbox_session.h"

namespace {

using commands = std::vector<std::string>;

std::string title(int com) {
  return "ratepin" + std::to_string(com) + " - holds COM" + std::to_string(com) +
         " at 38400 baud while a command runs";
}
const std::string second = "The divisor latch is rewritten to 3 on every timer tick.";
const std::string setting = "**** Setting Continuous INT 8 baud rate monitoring ****";
const std::string disabled = "\r\n**** INT 8 baud rate monitoring disabled! ****\r\n";

// What a run of RATEPINn leaves on the console, with command's own text.
std::string lock_console(int com, const std::string& command_text) {
  return title(com) + "\r\n" + second + "\r\n" + setting + command_text + disabled;
}

std::string report(const std::string& com, long baud, long divisor, long hi, long lo) {
  return com + " is set to " + std::to_string(baud) +
         " baud.(divisor = " + std::to_string(divisor) + ", hi = " + std::to_string(hi) +
         ", lo = " + std::to_string(lo) + " )";
}

// "IF ERRORLEVEL n" means "n or more": two folders pin an expected status down
// (for 0: nothing at 1 or more).
commands status_probe(const std::string& tag, int expected) {
  int at = expected == 0 ? 1 : expected;
  return {"IF ERRORLEVEL " + std::to_string(at) + " MD " + tag + "A",
          "IF ERRORLEVEL " + std::to_string(at + 1) + " MD " + tag + "B"};
}

class DosBox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rkdos::dos_build_enabled()) {
      GTEST_SKIP() << "the DOS build is off (RATEKIT_DOS=OFF)";
    }
  }

  void add(const std::vector<std::string>& programs) {
    for (const auto& p : programs) {
      s.add_program(p);
    }
  }

  // Whether the command probed as tag ended with the status the probe expected.
  bool status_is(const std::string& tag, int expected) const {
    return expected == 0 ? !s.exists(tag + "A") : s.exists(tag + "A") && !s.exists(tag + "B");
  }

  rkdos::session s;
};

void append(commands& to, const commands& more) {
  to.insert(to.end(), more.begin(), more.end());
}

TEST_F(DosBox, RateReportAtPowerOnAndUnderTheLock) {
  add({"RATESHW1", "RATESHW2", "RATEPIN2", "RATECHK"});
  commands run = {"RATESHW2 > ON2.TXT", "RATESHW1 > ON1.TXT", "RATEPIN2 RATESHW2 > LOCK.TXT",
                  "RATESHW2 > AFTER.TXT"};
  append(run, status_probe("ON", 0));
  // Other latch contents, set by an outside program; the rate is the mended
  // one, 115200 / (byte at +1 * 256 + byte at +0).
  struct latch {
    const char* set;
    std::string line;
  } latches[] = {
      {"384", report("COM2", 300, 32769, 128, 1)},
      {"1", report("COM2", 115200, 256, 1, 0)},
      {"65535", report("COM2", 1, 65535, 255, 255)},
      {"0", "COM2 has no baud rate.(divisor = 0, hi = 0, lo = 0 )"},
  };
  int i = 0;
  for (const auto& l : latches) {
    std::string n = std::to_string(i++);
    append(run, {std::string("RATECHK 2 SET ") + l.set + " 3 > NUL", "RATESHW2 > L" + n + ".TXT"});
    append(run, status_probe("S" + n, n == "3" ? 1 : 0));
  }
  ASSERT_TRUE(s.run(run)) << s.why();

  // The report prints no line end.
  EXPECT_EQ(s.file("ON2.TXT"), report("COM2", 9600, 3072, 12, 0));
  EXPECT_EQ(s.file("ON1.TXT"), report("COM1", 9600, 3072, 12, 0));
  EXPECT_EQ(s.file("LOCK.TXT"), lock_console(2, report("COM2", 38400, 768, 3, 0)));
  EXPECT_EQ(s.file("AFTER.TXT"), report("COM2", 38400, 768, 3, 0)) << "the port keeps divisor 3";
  EXPECT_TRUE(status_is("ON", 0));
  for (int k = 0; k < 4; k++) {
    std::string n = std::to_string(k);
    EXPECT_EQ(s.file("L" + n + ".TXT"), latches[k].line) << latches[k].set;
    EXPECT_TRUE(status_is("S" + n, k == 3 ? 1 : 0)) << "status 1 only without a rate";
  }
}

TEST_F(DosBox, CommandsRateIsUndoneAtTheNextTick) {
  add({"RATEPIN1", "RATEPIN2", "RATECHK"});
  // RATECHK sets the divisor and word format, reads them back at once, waits
  // three ticks and reads them again.
  struct change {
    int com;
    const char* divisor;
    const char* format;
  } changes[] = {
      {2, "384", "26"},  // 300 baud (a divisor over 255), 7 data bits, even parity
      {2, "12", "31"},   // 9600 baud, 8 data bits, 2 stop bits, even parity
      {1, "96", "11"},   // COM1: 1200 baud, 8 data bits, odd parity
  };
  commands run = {"RATECHK 1 SET 12 3 > NUL"};
  int i = 0;
  for (const auto& c : changes) {
    std::string n = std::to_string(i++);
    std::string com = std::to_string(c.com);
    run.push_back("RATEPIN" + com + " \"C:\\RATECHK.COM " + com + " SET " + c.divisor + " " +
                  c.format + "\" > RUN" + n + ".TXT");
    run.push_back("RATECHK " + com + " > AFTER" + n + ".TXT");
    run.push_back("RATECHK " + std::to_string(3 - c.com) + " > OTHER" + n + ".TXT");
  }
  ASSERT_TRUE(s.run(run)) << s.why();

  for (int k = 0; k < 3; k++) {
    const auto& c = changes[k];
    std::string n = std::to_string(k);
    std::string f = std::string(" format ") + c.format + "\r\n";
    SCOPED_TRACE(std::string("COM") + std::to_string(c.com) + " divisor " + c.divisor);
    EXPECT_EQ(s.file("RUN" + n + ".TXT"),
              lock_console(c.com, std::string("divisor ") + c.divisor + f + "divisor 3" + f))
        << "set, then back at 3 with the word format kept";
    EXPECT_EQ(s.file("AFTER" + n + ".TXT"), "divisor 3" + f) << "divisor 3 after the run";
  }
  // Each build holds its own port only: COM1 keeps the 12 set first, COM2 the 3.
  EXPECT_EQ(s.file("OTHER0.TXT"), "divisor 12 format 3\r\n");
  EXPECT_EQ(s.file("OTHER2.TXT"), "divisor 3 format 31\r\n");
}

TEST_F(DosBox, BannerBytesOnTheSerialLine) {
  add({"RATEPIN1", "RATEPIN2"});
  s.capture_serial(1);
  s.capture_serial(2);
  commands run = {"RATEPIN1 REM > P1.TXT", "RATEPIN2 REM > P2.TXT"};
  append(run, status_probe("P1", 0));
  ASSERT_TRUE(s.run(run)) << s.why();

  // Raw on the line: "\n" is one 0x0A; COM2's build adds 0x0A 0x0D after each
  // banner line, COM1's nothing.
  EXPECT_EQ(s.serial(1), title(1) + "\n" + second);
  EXPECT_EQ(s.serial(2), title(2) + "\n\n\r" + second + "\n\r");
  // Text on the console: CR LF, and never the extra pairs.
  EXPECT_EQ(s.file("P1.TXT"), lock_console(1, ""));
  EXPECT_EQ(s.file("P2.TXT"), lock_console(2, ""));
}

TEST_F(DosBox, GuardIsOnVector8OnlyWhileTheCommandRuns) {
  add({"RATEPIN2", "VECSHOW"});
  ASSERT_TRUE(s.run(
      {"VECSHOW > BEFORE.TXT", "RATEPIN2 C:\\VECSHOW.COM > DURING.TXT", "VECSHOW > AFTER.TXT"}))
      << s.why();
  std::string before = s.file("BEFORE.TXT");
  ASSERT_EQ(before.rfind("vector 8 ", 0), 0u) << before;
  std::string during = s.file("DURING.TXT");
  ASSERT_EQ(during.rfind(title(2), 0), 0u) << during;
  EXPECT_EQ(during.find(before), std::string::npos) << "the guard was not on vector 8";
  EXPECT_NE(during.find(setting + "vector 8 "), std::string::npos) << during;
  EXPECT_EQ(s.file("AFTER.TXT"), before) << "vector 8 is not what it was";
}

TEST_F(DosBox, BreakDuringTheLocksOwnOutputPutsVector8Back) {
  // DOSBox raises no int 23h for a typed Ctrl-Break, so BRKTEST raises it itself
  // with the guard installed, as DOS does during console output. A vector left
  // pointing into the freed program would show in VECSHOW's line, and RATECHK's
  // divisor would come back at 3 after its ticks.
  add({"BRKTEST", "VECSHOW", "RATECHK"});
  commands run = {"VECSHOW > BEFORE.TXT", "BRKTEST > BREAK.TXT"};
  append(run, status_probe("BRK", 130));
  append(run, {"VECSHOW > AFTER.TXT", "RATECHK 2 SET 12 3 > RATE.TXT"});
  ASSERT_TRUE(s.run(run)) << s.why();

  EXPECT_TRUE(status_is("BRK", 130)) << "the program did not end through the break";
  EXPECT_EQ(s.file("BREAK.TXT").find("still running"), std::string::npos);
  EXPECT_EQ(s.file("AFTER.TXT"), s.file("BEFORE.TXT"));
  EXPECT_EQ(s.file("RATE.TXT"), "divisor 12 format 3\r\ndivisor 12 format 3\r\n");
}

TEST_F(DosBox, InterpreterThatCannotRunEndsWithStatus127) {
  // RUNWITH runs the lock with handle 2 in a file (DOSBox's shell cannot
  // redirect it) and, with /E:n, with an environment block of n bytes. The lock
  // checks its environment plus the interpreter's path ("Z:\COMMAND.COM", 14
  // characters, and its NUL) against 8192: an 8194-byte block (with the lock's
  // own path, 15 characters, behind it) gives 8191, one more gives 8192.
  add({"RATEPIN2", "RUNWITH"});
  std::string longest = "REM " + std::string(119, 'x');  // 123 characters: runs
  std::string too_long = longest + "x";
  commands run = {"RATEPIN2 \"" + longest + "\" > LONGEST.TXT"};
  append(run, status_probe("OK", 0));
  run.push_back("RATEPIN2 \"" + too_long + "\" > TOOLONG.TXT");
  append(run, status_probe("LONG", 127));
  append(run,
         {"RUNWITH /E:8194 ENVOK.ERR C:\\RATEPIN2.COM REM > ENVOK.TXT",
          "RUNWITH /E:8195 ENVBIG.ERR C:\\RATEPIN2.COM REM > ENVBIG.TXT",
          "SET COMSPEC=C:\\NOSUCH.COM", "RUNWITH MISSING.ERR C:\\RATEPIN2.COM REM > MISSING.TXT",
          "SET COMSPEC=", "RUNWITH UNSET.ERR C:\\RATEPIN2.COM REM > UNSET.TXT",
          "SET COMSPEC=Z:\\COMMAND.COM"});
  ASSERT_TRUE(s.run(run)) << s.why();

  EXPECT_TRUE(status_is("OK", 0));
  EXPECT_TRUE(status_is("LONG", 127));
  // Standard output is the same as after a run that ran nothing.
  EXPECT_EQ(s.file("LONGEST.TXT"), lock_console(2, ""));
  EXPECT_EQ(s.file("TOOLONG.TXT"), lock_console(2, ""));
  EXPECT_EQ(s.file("ENVOK.TXT"), lock_console(2, "") + "status 0\r\n");
  EXPECT_EQ(s.file("ENVOK.ERR"), "");
  const std::string cannot = "RATEPIN2: cannot start the command interpreter: ";
  struct failure {
    const char* name;
    std::string why;
  } failures[] = {
      {"ENVBIG", "the environment is too large for the interpreter"},
      {"MISSING", "cannot run C:\\NOSUCH.COM: file not found"},
      {"UNSET", "COMSPEC is not set"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(s.file(std::string(f.name) + ".TXT"), lock_console(2, "") + "status 127\r\n");
    EXPECT_EQ(s.file(std::string(f.name) + ".ERR"), cannot + f.why + "\r\n");
  }
}

TEST_F(DosBox, NoCommandStartsTheInterpreterInteractively) {
  add({"RATEPIN2", "ARGSHOW"});
  s.add_file("KEYS.TXT", "ARGSHOW typed\r\nEXIT\r\n");
  ASSERT_TRUE(s.run({"RATEPIN2 < KEYS.TXT > NOARG.TXT", "RATEPIN2 \"\" < KEYS.TXT > EMPTY.TXT"}))
      << s.why();
  for (const char* f : {"NOARG.TXT", "EMPTY.TXT"}) {
    std::string out = s.file(f);
    SCOPED_TRACE(f);
    std::string start = title(2) + "\r\n" + second + "\r\n" + setting;
    EXPECT_EQ(out.rfind(start, 0), 0u) << out;
    EXPECT_NE(out.find("[typed]"), std::string::npos) << "the interpreter read no command";
    ASSERT_GE(out.size(), disabled.size());
    EXPECT_EQ(out.substr(out.size() - disabled.size()), disabled);
  }
}

TEST_F(DosBox, ScreenIsClearedInTextMode) {
  // SCRSHOW MODE 19 leaves a graphics mode, which RATEPIN2 switches to mode 3
  // as it starts; SCRSHOW PAINT 31 leaves attribute 31 under the cursor, which
  // RATEPIN2 blanks the screen in. SCRSHOW, as the lock's command, then reads
  // the screen (the console text goes to a file, so nothing is written on the
  // screen after the clearing).
  add({"RATEPIN2", "SCRSHOW"});
  ASSERT_TRUE(s.run({"SCRSHOW MODE 19", "RATEPIN2 C:\\SCRSHOW.COM > MODE.TXT", "SCRSHOW PAINT 31",
                     "RATEPIN2 C:\\SCRSHOW.COM > PAINT.TXT", "SCRSHOW > PLAIN.TXT"}))
      << s.why();
  EXPECT_EQ(s.file("MODE.TXT"), lock_console(2, "mode 3 cursor 0 0 marks 0 attribute 7\r\n"));
  EXPECT_EQ(s.file("PAINT.TXT"), lock_console(2, "mode 3 cursor 0 0 marks 0 attribute 31\r\n"));
  // Without the lock the shell's own lines stay on the screen.
  EXPECT_EQ(s.file("PLAIN.TXT").find("marks 0 "), std::string::npos) << s.file("PLAIN.TXT");
}

TEST_F(DosBox, PatcherOnFixtureFiles) {
  add({"SPDSET38", "SPDSET19"});
  const std::string base = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 bytes, byte 18 'S'
  auto with = [](std::string text, size_t at, const std::string& put) {
    return text.replace(at, put.size(), put);
  };
  struct patch {
    const char* tool;
    const char* file;
    std::string before;   // empty: the file does not exist
    std::string after;    // expected bytes (for a grown short file, from byte 13 on)
    std::string console;  // after the title line
    int status;
  } cases[] = {
      {"SPDSET38", "LONG.DAT", base, with(base, 13, "3840038400"), "Opening LONG.DAT...", 0},
      {"SPDSET38", "L18.DAT", with(base, 18, "L"), with(with(base, 18, "L"), 13, "38400"),
       "Opening L18.DAT...", 0},
      {"SPDSET38", "SMALLL.DAT", with(base, 18, "l"), with(base, 13, "3840038400"),
       "Opening SMALLL.DAT...", 0},
      {"SPDSET38", "L19.DAT", with(base, 19, "L"), with(base, 13, "3840038400"),
       "Opening L19.DAT...", 0},
      {"SPDSET19", "NINETEEN.DAT", base, with(base, 13, "1920019200"), "Opening NINETEEN.DAT...",
       0},
      {"SPDSET38", "B20.DAT", base.substr(0, 20), base.substr(0, 13) + "3840038400",
       "Opening B20.DAT...", 0},
      {"SPDSET38", "B10.DAT", base.substr(0, 10), "3840038400", "Opening B10.DAT...", 0},
      {"SPDSET38", "NOFILE.DAT", "", "", "Opening NOFILE.DAT...Cannot open NOFILE.DAT!", 1},
      {"SPDSET19", "", "", "", "Opening (null)...Cannot open (null)!", 1},
  };
  commands run;
  int i = 0;
  for (const auto& c : cases) {
    std::string n = std::to_string(i++);
    if (!c.before.empty()) {
      s.add_file(c.file, c.before);
    }
    run.push_back(std::string(c.tool) + " " + c.file + " > OUT" + n + ".TXT");
    append(run, status_probe("ST" + n, c.status));
  }
  ASSERT_TRUE(s.run(run)) << s.why();

  const std::string title_line =
      "spdset38 - writes a speed text into a file's two speed fields\r\n";
  for (int k = 0; k < i; k++) {
    const auto& c = cases[k];
    std::string n = std::to_string(k);
    SCOPED_TRACE(std::string(c.tool) + " " + c.file);
    EXPECT_EQ(s.file("OUT" + n + ".TXT"), title_line + c.console);
    EXPECT_TRUE(status_is("ST" + n, c.status));
    if (c.file[0] == '\0') {
      continue;
    }
    if (c.before.empty()) {
      EXPECT_FALSE(s.exists(c.file)) << "the patcher created a file";
    } else if (c.before.size() < 13) {
      // The bytes between the old end and offset 13 are the file system's.
      std::string got = s.file(c.file);
      ASSERT_EQ(got.size(), 23u);
      EXPECT_EQ(got.substr(0, c.before.size()), c.before);
      EXPECT_EQ(got.substr(13), c.after);
    } else {
      EXPECT_EQ(s.file(c.file), c.after);
    }
  }
}

TEST_F(DosBox, ArgumentsReachMainAsSplit) {
  add({"ARGSHOW"});
  ASSERT_TRUE(s.run({"ARGSHOW a  \"b c\" d\\\"e\\\" \"\" > ARGS.TXT", "ARGSHOW > NONE.TXT"}))
      << s.why();
  EXPECT_EQ(s.file("ARGS.TXT"),
            "5\r\n[C:\\ARGSHOW.COM]\r\n[a]\r\n[b c]\r\n[d\"e\"]\r\n[]\r\n[(null)]\r\n");
  EXPECT_EQ(s.file("NONE.TXT"), "1\r\n[C:\\ARGSHOW.COM]\r\n[(null)]\r\n");
}

TEST_F(DosBox, PrintfConversions) {
  add({"FMTSHOW"});
  ASSERT_TRUE(s.run({"FMTSHOW > FMT.TXT"})) << s.why();
  EXPECT_EQ(s.file("FMT.TXT"),
            "0 -7 2147483647 = 15\r\n"
            "-2147483648 1234567 = 19\r\n"
            "[text][(null)] = 14\r\n"
            "ok % = 4\r\n"
            "%x %5d % = 8\r\n"
            "\r\n");
}

TEST_F(DosBox, RedirectedConsoleGoesOutIn512ByteBlocks) {
  add({"CONBLOCK"});
  ASSERT_TRUE(s.run({"CONBLOCK > BLOCKS.TXT"})) << s.why();
  EXPECT_EQ(s.file("BLOCKS.TXT"), std::string(600, 'x') + "\r\nwritten before the end: 512\r\n");
}

TEST_F(DosBox, LockKeepsLittleMemoryWhileTheInterpreterRuns) {
  // Far below 64 KB: the lock gave back all but its image, data and stack at
  // start-up. bench/dos reports the exact figure.
  add({"RATEPIN2", "MEMSHOW"});
  ASSERT_TRUE(s.run({"RATEPIN2 C:\\MEMSHOW.COM > MEM.TXT"})) << s.why();
  std::string out = s.file("MEM.TXT");
  size_t at = out.find(": ", out.rfind("lock "));
  ASSERT_NE(at, std::string::npos) << out;
  long paragraphs = std::stol(out.substr(at + 2));
  EXPECT_GT(paragraphs, 0) << out;
  EXPECT_LT(paragraphs * 16, 16 * 1024) << out;
}

}  // namespace
