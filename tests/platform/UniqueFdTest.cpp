// The descriptor owner every POSIX file of the platform uses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/UniqueFd.h"

namespace {

// F_GETFD fails on a closed descriptor and changes nothing on an open one.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnEveryWayOutAndHandsOverOnMoveAndRelease) {
  int raw = -1;
  {
    platform::UniqueFd fd(OpenNull());
    raw = fd.get();
    ASSERT_TRUE(IsOpen(raw));
  }
  // Nothing may be opened between the close and this check: the system reuses the lowest free
  // number, and the descriptor would look open again.
  EXPECT_FALSE(IsOpen(raw)) << "closed at the end of its scope";

  platform::UniqueFd a(OpenNull());
  raw = a.get();
  platform::UniqueFd b(std::move(a));
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.get(), raw);
  platform::UniqueFd c(OpenNull());
  const int replaced = c.get();
  // Here c already owns a descriptor, so the move has to close that one and take over b's.
  c = std::move(b);
  EXPECT_FALSE(IsOpen(replaced)) << "the descriptor overwritten by a move is closed";
  EXPECT_TRUE(IsOpen(raw));

  const int released = c.release();
  EXPECT_FALSE(c.ok());
  EXPECT_TRUE(IsOpen(released)) << "release gives it up unclosed";
  // Takes ownership back, so that close() below has something to close.
  c.reset(released);
  EXPECT_EQ(c.close(), 0);
  EXPECT_FALSE(IsOpen(released));
  EXPECT_EQ(c.close(), 0) << "closing an empty owner does nothing";

  platform::UniqueFd self(OpenNull());
  raw = self.get();
  self.reset(raw);  // taking the descriptor it holds keeps it open
  EXPECT_TRUE(IsOpen(raw));
}

}  // namespace
