#include "platform/instance_lock.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(FlockHolder, Table) {
  struct Case {
    const char* name;
    const char* locks;
    pid_t want;
  };
  // The lock file is 00:1a:4242 (major 0, minor 26, inode 4242).
  const Case cases[] = {
      {"empty table", "", 0},
      {"the file's lock", "1: FLOCK  ADVISORY  WRITE 812 00:1a:4242 0 EOF\n", 812},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 812 00:1a:4243 0 EOF\n", 0},
      {"another device", "1: FLOCK  ADVISORY  WRITE 812 00:1b:4242 0 EOF\n", 0},
      {"a POSIX lock on the file is not ours", "1: POSIX  ADVISORY  WRITE 812 00:1a:4242 0 EOF\n", 0},
      {"among others, no line feed at the end",
       "1: POSIX  ADVISORY  WRITE 5 08:01:77 0 EOF\n2: FLOCK  ADVISORY  WRITE 913 00:1a:4242 0 EOF", 913},
      {"a waiter names no holder", "1: -> FLOCK  ADVISORY  WRITE 99 00:1a:4242 0 EOF\n", 0},
      {"a PID the namespace cannot see", "1: FLOCK  ADVISORY  WRITE -1 00:1a:4242 0 EOF\n", 0},
      {"short line", "1: FLOCK\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::FlockHolder(c.locks, 0, 0x1a, 4242), c.want);
  }
  // Device numbers print in hex, two digits at least.
  EXPECT_EQ(platform::FlockHolder("1: FLOCK ADVISORY WRITE 7 103:10a:5 0 EOF\n", 0x103, 0x10a, 5), 7);
}

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvt-lock-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    unlink((dir_ + "/orvt-test.lock").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::optional<std::string> old_;
};

TEST_F(RuntimeDir, SecondTakerLearnsTheHolder) {
  auto first = platform::InstanceLock::Take("orvt-test");
  ASSERT_TRUE(first.lock) << (first.failure.ok() ? "" : first.failure.error().Message());
  EXPECT_EQ(first.runtimeDirProblem, "");
  // flock locks belong to the open file: a second open in this process is refused.
  auto second = platform::InstanceLock::Take("orvt-test");
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(second.holder, getpid());
  first.lock.reset();
  EXPECT_TRUE(platform::InstanceLock::Take("orvt-test").lock) << "freed with its holder";
}

TEST_F(RuntimeDir, FolderOthersMayWriteIsNotTrusted) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  auto taken = platform::InstanceLock::Take("orvt-test");
  EXPECT_NE(taken.runtimeDirProblem.find("others may write it"), std::string::npos) << taken.runtimeDirProblem;
  EXPECT_NE(access((dir_ + "/orvt-test.lock").c_str(), F_OK), 0) << "no file made there";
}

}  // namespace
