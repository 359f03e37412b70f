#include "platform/core/instance_lock.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// A process that holds the lock file with flock until it is let go: opened before it
// turns to uid (when given), as a user of another uid could open a file others may
// read in a folder others may enter.
class Holder {
 public:
  Holder(const std::string& file, std::optional<uid_t> uid) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);  // so the parent's close is the end of the pipe
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char ok = fd >= 0 && (!uid || setuid(*uid) == 0) && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
  }
  ~Holder() {
    if (release_ >= 0) close(release_);  // the holder reads its end and exits
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(RuntimeDir, ALockFileHeldByAnotherUserIsReplaced) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hold the lock as another user";
  const std::string file = dir_ + "/orvt-test.lock";
  // As an older version left it: ours, readable by all.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0644);
  close(fd);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  Holder other(file, 4321);
  ASSERT_TRUE(other.held());
  auto taken = platform::InstanceLock::Take("orvt-test");
  ASSERT_TRUE(taken.lock) << (taken.failure.ok() ? "" : taken.failure.error().Message());
  EXPECT_FALSE(taken.busy);
  EXPECT_EQ(taken.replacedHolderUid, std::optional<uid_t>(4321));
  EXPECT_EQ(taken.lockFile, file);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, getuid());

  // A second sender of ours is still refused, and learns who serves.
  auto second = platform::InstanceLock::Take("orvt-test");
  EXPECT_FALSE(second.lock);
  EXPECT_TRUE(second.busy);
  EXPECT_EQ(second.holder, getpid());
  EXPECT_FALSE(second.replacedHolderUid);
}

TEST_F(RuntimeDir, ALockFileHeldByAProcessOfOursStillRefuses) {
  const std::string file = dir_ + "/orvt-test.lock";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  Holder ours(file, std::nullopt);
  ASSERT_TRUE(ours.held());
  auto taken = platform::InstanceLock::Take("orvt-test");
  EXPECT_FALSE(taken.lock);
  EXPECT_TRUE(taken.busy);
  EXPECT_EQ(taken.holder, ours.pid());
  EXPECT_FALSE(taken.replacedHolderUid);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file stays";
}

}  // namespace
