/*
 * Tests StatusPublisher on a manual event loop, so time passes only when advance is called, and
 * the periodic checks run inside that call. The fields callback reads proxy_ and forwarded_, so a
 * test changes those members to change what the next write holds. It then reads the result back
 * with checkStatusFile, the file's inode or the captured log.
 */
#include "platform/linux/StatusPublisher.h"

#include "platform/linux/StatusCheck.h"
#include "platform/testing/CapturingLogSink.h"
#include "platform/testing/ManualEventLoop.h"
#include "platform/testing/TemporaryFolder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StatusPublisherTest : public ::testing::Test {
protected:
  // Stops any publisher still running, so no scheduled check outlives the test.
  void TearDown() override {
    if (publisher_) {
      publisher_->stop();
    }
  }

  void start(fs::path path) {
    publisher_ = StatusPublisher::start(std::move(path), queue_, [this] {
      return StatusFields{{"proxy", proxy_}, {"forwarded", std::to_string(forwarded_)}};
    });
  }

  // The file's inode: a replacement is a new file, so this tells whether one happened.
  ino_t inode() const {
    struct stat info {};
    // Returns 0 when the file is missing, so a removed file also reads as a change.
    return ::stat(path_.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  const testing::TemporaryFolder folder_{"velmora-publish"};
  const fs::path path_ = folder_.path() / "run" / "velmora" / "status";
  std::shared_ptr<testing::ManualEventLoop> queue_ = testing::ManualEventLoop::create();
  std::shared_ptr<StatusPublisher> publisher_;
  std::string proxy_ = "stopped";
  int forwarded_ = 0;
};

TEST_F(StatusPublisherTest, FileNamesItsLiveWriterAndFollowsChangesAboutOnceASecond) {
  start(path_);
  // start has already written the file by the time it returns, since it reads back with a running
  // verdict here.
  auto check = checkStatusFile(path_);
  ASSERT_EQ(check.verdict, StatusCheck::Verdict::running) << check.reason;
  EXPECT_EQ(statusValue(check.fields, "pid"), std::to_string(::getpid()));
  EXPECT_TRUE(statusValue(check.fields, "started_at"));
  EXPECT_EQ(statusValue(check.fields, "proxy"), "stopped");

  const ino_t first = inode();
  // From 0 s to 3 s; the inode stays the same because no field changed.
  queue_->advance(3s); // nothing changed: the file is left alone
  EXPECT_EQ(inode(), first);

  forwarded_ = 5;
  queue_->advance(500ms);
  EXPECT_EQ(inode(), first); // not yet: the next check is due at 4 s
  queue_->advance(500ms);
  // At 4 s the due check sees forwarded 5 and replaces the file.
  EXPECT_EQ(statusValue(checkStatusFile(path_).fields, "forwarded"), "5");

  proxy_ = "running";
  publisher_->refresh(); // a state change is written at once
  EXPECT_EQ(statusValue(checkStatusFile(path_).fields, "proxy"), "running");

  publisher_->stop();
  EXPECT_FALSE(fs::exists(path_.parent_path())) << "the folder it made goes with the file";
  forwarded_ = 6;
  queue_->advance(2s); // no check after the stop brings it back
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StatusPublisherTest, AFileThatCannotBeWrittenIsLoggedOnceAndRetried) {
  testing::CapturingLogSink log;
  fs::create_directories(path_.parent_path());
  // Being empty, this directory can later be removed with fs::remove.
  fs::create_directories(path_); // a directory where the file should be: rename fails
  start(path_);
  forwarded_ = 1;
  // Three seconds of checks all fail, yet only one message with the prefix may appear.
  queue_->advance(3s);
  const auto messages = log.messages();
  const auto failures =
      std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("status file not written: ");
      });
  EXPECT_EQ(failures, 1);

  // Removing the directory lets the next check succeed, which shows the failures did not stop the
  // retries.
  fs::remove(path_);
  forwarded_ = 2;
  queue_->advance(1s);
  EXPECT_EQ(statusValue(checkStatusFile(path_).fields, "forwarded"), "2");
}

TEST_F(StatusPublisherTest, StatusLineHoldsEveryFieldButTheWritersIdentity) {
  testing::CapturingLogSink log;
  start(path_);
  forwarded_ = 7;
  publisher_->logStatusLine();
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, LogLevel::defaultLevel);
  // With forwarded 7 the line is "STATUS started_at=<time> proxy=stopped forwarded=7": fields in
  // written order, joined by spaces, with pid left out.
  EXPECT_TRUE(entries[0].message.starts_with("STATUS started_at="));
  EXPECT_TRUE(entries[0].message.ends_with(" proxy=stopped forwarded=7")) << entries[0].message;
  EXPECT_EQ(entries[0].message.find("pid="), std::string::npos);
}

} // namespace
} // namespace velmora::platform
