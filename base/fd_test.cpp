#include "fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "log_failure.h"

namespace {

bool Is_Open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptor is closed exactly once, by whichever owner holds it last;
// one given up with Release is left open.
TEST(Fd, ClosesOnceByItsLastOwner) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    T_FD_ first(raw);
    T_FD_ second(static_cast<T_FD_&&>(first));
    EXPECT_FALSE(first.Ok());
    EXPECT_EQ(second.Get(), raw);
    T_FD_ third;
    third = static_cast<T_FD_&&>(second);
    EXPECT_EQ(second.Get(), -1);
    EXPECT_TRUE(Is_Open(raw));
  }
  EXPECT_FALSE(Is_Open(raw));

  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  { EXPECT_EQ(T_FD_(kept).Release(), kept); }
  EXPECT_TRUE(Is_Open(kept));

  // Reset closes the one held before it takes the next.
  int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    T_FD_ fd(kept);
    fd.Reset(other);
    EXPECT_FALSE(Is_Open(kept));
    EXPECT_TRUE(Is_Open(other));
  }
  EXPECT_FALSE(Is_Open(other));
}

// One whole line on stderr with the name and errno's text, and errno as the
// caller had it.
TEST(LogFailure, WritesOneLineAndKeepsErrno) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int saved_err = dup(2);
  dup2(pipe_fds[1], 2);
  errno = ENOENT;
  Log_Failure("cannot remove", "a b");
  const int after = errno;
  Log_Failure("no name", nullptr);
  dup2(saved_err, 2);
  close(saved_err);
  close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
  close(pipe_fds[0]);
  EXPECT_EQ(after, ENOENT);
  EXPECT_EQ(text, std::string("vellora: cannot remove a b: ") + strerror(ENOENT) +
                      "\nvellora: no name: " + strerror(ENOENT) + "\n");
}

}  // namespace
