#include "shell/fd_io.h"

#include <unistd.h>

#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

// Far beyond a pipe's buffer, so the writer blocks part-way and the reader
// sees many short reads.
TEST(FdIo, WholeBufferCrossesAPipeAndTheReadEndsShortAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<uint8_t> sent(1 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 131 + i / 251);

  auto reader = std::async(std::launch::async, [fd = fds[0], n = sent.size()] {
    std::vector<uint8_t> got(n + 100);
    auto r = ReadFull(fd, got);
    ::close(fd);
    got.resize(r ? *r : 0);
    return got;
  });
  auto w = WriteAll(fds[1], sent);
  EXPECT_TRUE(w) << w.error().message();
  ::close(fds[1]);

  ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(reader.get(), sent);
}

TEST(FdIo, ErrorsOfTheDescriptorComeBackAsValues) {
  uint8_t buf[4];
  EXPECT_FALSE(WriteAll(-1, std::string_view("abc")));
  EXPECT_FALSE(ReadFull(-1, buf));
  // Nothing to write touches no descriptor at all.
  EXPECT_TRUE(WriteAll(-1, std::string_view()));
}

}  // namespace
}  // namespace qel
