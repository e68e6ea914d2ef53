/*
 * Tests the status file. formatStatusFile and parseStatusFile round-trip key=value lines.
 * replaceStatusFile writes the file and its folders, and readStatusFile sorts failures into
 * outcomes. checkStatusFile joins the parsed pid and process_start with processStartTime to tell a
 * live writer from a stale file. The fixture gives each test a fresh path three folders below a
 * temporary folder, and writeRaw puts arbitrary bytes there, so the readers can be fed text no
 * writer would produce.
 */
#include "platform/linux/StatusFile.h"

#include "platform/linux/StatusCheck.h"
#include "platform/testing/TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

class StatusFileTest : public ::testing::Test {
protected:
  // Creates any missing folders first, and the stream truncates an existing file, so each call
  // leaves exactly `text` at path_.
  void writeRaw(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }

  const testing::TemporaryFolder folder_{"velmora-status"};
  // Declared after folder_, so it is initialised after it; the two folders in between do not exist
  // until replaceStatusFile or writeRaw creates them.
  const fs::path path_ = folder_.path() / "run" / "velmora" / "status";
};

// A pid that belonged to a process which has ended (and been reaped).
pid_t endedProcess() {
  // The child exits at once and waitpid blocks until it is gone, so on return the pid no longer
  // belongs to a running child.
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(StatusFileFormat, WhatIsWrittenReadsBackEvenFromUnprintableValues) {
  const StatusFields fields{{"pid", "12"}, {"resolver", "[::1]:1253"}, {"empty", ""}};
  const std::string text = formatStatusFile(fields);
  EXPECT_EQ(text, "pid=12\nresolver=[::1]:1253\nempty=\n");
  // parse returns a variant of fields or an error string; std::get throws if it holds the error,
  // which fails the test.
  EXPECT_EQ(std::get<StatusFields>(parseStatusFile(text)), fields);

  // A value from elsewhere (an address, a name) must not break the line structure.
  const StatusFields odd{{"note", "a\nb=c\x01\xc3\xa9" + std::string(300, 'x')}};
  const auto back = parseStatusFile(formatStatusFile(odd));
  ASSERT_TRUE(std::holds_alternative<StatusFields>(back));
  const std::string value = std::get<StatusFields>(back).at(0).second;
  EXPECT_EQ(value.substr(0, 8), "a?b=c???");
  EXPECT_EQ(value.size(), maxStatusValueSize);
}

TEST(StatusFileFormat, RejectsWhatNoWriterMakes) {
  // Each case pairs a label, printed on failure, with text that must be refused. The NUL case
  // passes length 9 so the string keeps the NUL and the bytes after it. The 33-byte key, 257-byte
  // value, 65 lines and 8193 bytes each exceed what the parser accepts.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"last line cut short by a partial write", "pid=1\nproxy=run"},
      {"no equals sign", "pid\n"},
      {"empty key", "=1\n"},
      {"upper-case key", "PID=1\n"},
      {"key starting with a digit", "1pid=1\n"},
      {"key too long", std::string(33, 'k') + "=1\n"},
      {"control byte in a value (terminal escape)", "note=\x1b[2J\n"},
      {"carriage return in a value", "note=x\r\n"},
      {"NUL in a value", std::string("note=a\0b\n", 9)},
      {"non-ASCII value", "note=\xc3\xa9\n"},
      {"value too long", "note=" + std::string(257, 'v') + "\n"},
      {"key given twice, the later one hiding the first", "pid=1\npid=2\n"},
      {"too many lines",
       [] {
         // Builds k0=1 through k64=1, each line valid and distinct, so only the line count can
         // cause the rejection.
         std::string text;
         for (int i = 0; i < 65; ++i) {
           text += "k" + std::to_string(i) + "=1\n";
         }
         return text;
       }()},
      {"too many bytes", std::string(8193, '\n')},
  };
  // A refusal is the string alternative; a non-empty string means there is a reason to show.
  for (const auto& testCase : cases) {
    const auto parsed = parseStatusFile(testCase.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << testCase.what;
    EXPECT_FALSE(std::get<std::string>(parsed).empty()) << testCase.what;
  }
}

TEST_F(StatusFileTest, ReplaceCreatesTheFolderAndLeavesOneWorldReadableFile) {
  // The second call replaces an existing file, a path the first call does not exercise.
  ASSERT_EQ(replaceStatusFile(path_, "pid=1\n"), std::nullopt);
  ASSERT_EQ(replaceStatusFile(path_, "pid=2\n"), std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // Masking with 07777 keeps setuid, setgid and sticky as well as the permission bits, so a stray
  // special bit also fails.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // Exactly one entry means the replacement left no temporary file beside the status file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
            1);
  const auto read = readStatusFile(path_);
  EXPECT_EQ(read.outcome, StatusFileRead::Outcome::read);
  EXPECT_EQ(read.fields, (StatusFields{{"pid", "2"}}));
}

TEST_F(StatusFileTest, ReplaceFailsWithAReasonWhenTheFolderCannotExist) {
  // path_ becomes an empty regular file, so path_/"status" would need a folder where a file
  // already stands.
  writeRaw("");
  const auto error = replaceStatusFile(path_ / "status", "pid=1\n"); // under a regular file
  ASSERT_TRUE(error);
  // The message must name the path that blocked the write.
  EXPECT_NE(error->find(path_.string()), std::string::npos) << *error;
}

TEST_F(StatusFileTest, ReadTellsMissingUnreadableAndMalformedApart) {
  // Nothing has been written yet in this fresh folder.
  EXPECT_EQ(readStatusFile(path_).outcome, StatusFileRead::Outcome::missing);

  // A folder at the path exists but cannot be read as a file.
  fs::create_directories(path_);
  EXPECT_EQ(readStatusFile(path_).outcome, StatusFileRead::Outcome::unreadable);
  fs::remove(path_);

  // A FIFO would block a plain open and read forever.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0644), 0);
  EXPECT_EQ(readStatusFile(path_).outcome, StatusFileRead::Outcome::unreadable);
  fs::remove(path_);

  // One MiB of text; the check looks for the word "larger" in the problem to confirm the bounded
  // read hit its limit.
  writeRaw(std::string(1 << 20, 'x')); // the reader stops after its bound
  const auto large = readStatusFile(path_);
  EXPECT_EQ(large.outcome, StatusFileRead::Outcome::malformed);
  EXPECT_NE(large.problem.find("larger"), std::string::npos) << large.problem;
}

TEST(ProcessStartTime, KnowsLiveProcessesOnly) {
  // The optional is set for the running test process and empty for a reaped child and for pids 0
  // and -1.
  EXPECT_TRUE(processStartTime(::getpid()));
  EXPECT_FALSE(processStartTime(endedProcess()));
  EXPECT_FALSE(processStartTime(0));
  EXPECT_FALSE(processStartTime(-1));
}

TEST_F(StatusFileTest, CheckTellsALiveWriterFromADeadOrAReusedPid) {
  using Verdict = StatusCheck::Verdict;
  const std::string ownPid = std::to_string(::getpid());
  // The real start time of this process, so a file carrying it names a live writer.
  const std::string ownStart = std::to_string(*processStartTime(::getpid()));
  // The reused-pid case appends '1' to the real start time, so 4521 would become 45211: the pid is
  // live but its start time differs. The garbage literal is split because a hex escape takes every
  // following hex digit, and E and F would join \x7f.
  const struct {
    const char* what;
    std::optional<std::string> text;
    Verdict verdict;
    const char* reasonHas;
  } cases[] = {
      {"no file", std::nullopt, Verdict::notRunning, "no status file"},
      {"live writer", "pid=" + ownPid + "\nprocess_start=" + ownStart + "\nproxy=running\n",
       Verdict::running, ""},
      {"writer ended", "pid=" + std::to_string(endedProcess()) + "\nprocess_start=1\n",
       Verdict::notRunning, "stale"},
      {"pid reused by another process", "pid=" + ownPid + "\nprocess_start=" + ownStart + "1\n",
       Verdict::notRunning, "stale"},
      {"no pid", "proxy=running\n", Verdict::unknown, "no valid pid"},
      {"pid not a number", "pid=12a\nprocess_start=1\n", Verdict::unknown, "no valid pid"},
      {"negative pid (kill(-1) territory)", "pid=-1\nprocess_start=1\n", Verdict::unknown,
       "no valid pid"},
      {"garbage",
       "\x7f"
       "ELF\n",
       Verdict::unknown, "not a status file"},
  };
  for (const auto& testCase : cases) {
    // Removing first lets the no-file case start with nothing, and each later case replaces the
    // previous text.
    fs::remove(path_);
    if (testCase.text) {
      writeRaw(*testCase.text);
    }
    const auto check = checkStatusFile(path_);
    EXPECT_EQ(check.verdict, testCase.verdict) << testCase.what;
    // An empty reasonHas matches any reason, since find of an empty string returns 0.
    EXPECT_NE(check.reason.find(testCase.reasonHas), std::string::npos)
        << testCase.what << ": " << check.reason;
    // Fields come back only with a running verdict.
    EXPECT_EQ(check.verdict == Verdict::running, !check.fields.empty()) << testCase.what;
  }
}

} // namespace
} // namespace velmora::platform
