#include "platform/fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace orvik;
using namespace orvik::platform;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Ownership moves with the handle: the one that gave it up (by move or release) never closes it, the one
// that holds it closes it exactly when it ends or takes another.
TEST(UniqueFdTest, OnlyTheCurrentOwnerCloses) {
  auto p = open_pipe();
  ASSERT_TRUE(p.ok()) << p.error().message;
  const int r = p->read.get();
  const int w = p->write.get();
  {
    UniqueFd owner(std::move(p->read));
    EXPECT_FALSE(p->read.valid());
    UniqueFd& same = owner;
    owner = std::move(same);  // a self-move keeps it
    EXPECT_EQ(owner.get(), r);
    EXPECT_TRUE(is_open(r));
  }
  EXPECT_FALSE(is_open(r));

  const int raw = p->write.release();
  EXPECT_EQ(raw, w);
  { UniqueFd emptied = std::move(p->write); }
  EXPECT_TRUE(is_open(raw));  // released: no longer the handle's to close

  UniqueFd again(raw);
  auto other = open_fd("/dev/null", O_RDONLY, "cannot open /dev/null");
  ASSERT_TRUE(other.ok()) << other.error().message;
  const int replacement = other->get();
  again = std::move(*other);  // closes the old one, takes the new one
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(again.get(), replacement);
  EXPECT_TRUE(is_open(replacement));
}

// With a standard stream's slot free, open() and pipe() would hand it out; a child's dup2 onto 0-2 would
// then clobber a source. What we open lands at 3 or above, close-on-exec.
TEST(UniqueFdTest, WhatWeOpenIsAboveTheStandardStreamsAndCloseOnExec) {
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ::close(0);
  auto p = open_pipe();
  auto f = open_fd("/dev/null", O_RDONLY, "cannot open /dev/null");
  const bool zero_free = !is_open(0);
  if (saved_stdin >= 0) {
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
  }
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_TRUE(zero_free);
  for (int fd : {p->read.get(), p->write.get(), f->get()}) {
    EXPECT_GE(fd, 3);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
}
