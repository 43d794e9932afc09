/*
 * Tests LineReader's framing and its length bound. A writer thread feeds bytes through a pipe in
 * pieces of a chosen size, and the reader collects what next() returns until endOfInput. Each case
 * runs with several piece sizes, so results can't depend on where reads split the input. The last
 * test uses a latch to show an over-long line is reported while its bytes are still arriving.
 */
#include "app/line_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace veskar {
namespace {

// Feeds `input` through a pipe, in pieces of `piece` bytes, and reads lines;
// a line over `bound` shows as "<too long>".
std::vector<std::string> readAll(const std::string& input, std::size_t piece = 1 << 20,
                                 std::size_t bound = kMaxInputLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // Splits the input into writes of at most `piece` bytes, so the reader sees arbitrary read
    // boundaries.
    for (std::size_t at = 0; at < input.size(); at += piece) {
      const std::size_t n = std::min(piece, input.size() - at);
      EXPECT_EQ(::write(fds[1], input.data() + at, n), static_cast<ssize_t>(n));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], bound);
  std::vector<std::string> lines;
  std::string line;
  // read is assigned inside the condition. tooLong results become a marker, so one vector
  // comparison covers both kinds of result.
  for (LineRead read; (read = reader.next(line)) != LineRead::endOfInput;) {
    lines.push_back(read == LineRead::line ? line : "<too long>");
  }
  writer.join();
  ::close(fds[0]);
  return lines;
}

// Only a CR directly before LF is stripped. Lone CRs and NUL bytes stay in the line, and an
// unterminated last line still counts.
TEST(LineReader, Framing) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"LF", "a\nb\n", {"a", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"last line unterminated", "a\nb", {"a", "b"}},
      {"empty lines count", "\n\r\n\n", {"", "", ""}},
      {"lone CR stays", "a\rb\n\r", {"a\rb", "\r"}},
      {"only the last CR goes", "a\r\r\n", {"a\r"}},
      {"NUL bytes are data", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.input), c.lines);
    // One-byte writes put every CR and its LF in separate reads.
    EXPECT_EQ(readAll(c.input, 1), c.lines) << "one byte at a time";
  }
}

TEST(LineReader, LinesOfAnyLengthUpToTheBound) {
  const std::string big(kMaxInputLineBytes, 'x');
  // 100000-byte pieces spread the full-bound line over many reads. Stripping the CR leaves it
  // exactly at the bound.
  const auto lines = readAll("short\n" + big + "\r\nafter", 100000);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "short");
  EXPECT_EQ(lines[1], big);
  EXPECT_EQ(lines[2], "after");
}

TEST(LineReader, ALineOverTheBoundIsReportedOnceAndSkipped) {
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the bound", "12345678\n", {"12345678"}},
      {"at the bound with CRLF", "12345678\r\n", {"12345678"}},
      {"one over", "123456789\nnext\n", {"<too long>", "next"}},
      {"one over with CRLF", "123456789\r\nnext\n", {"<too long>", "next"}},
      {"a lone CR is content", "12345678\r\rnext\n", {"<too long>"}},
      {"far over, between lines", "a\n" + std::string(100000, 'x') + "\nb\n", {"a", "<too long>", "b"}},
      {"unterminated at the end", "a\n123456789", {"a", "<too long>"}},
      {"unterminated at the bound", "a\n12345678", {"a", "12345678"}},
      {"two in a row", "123456789\n123456789\nok\n", {"<too long>", "<too long>", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bound of 8 makes "12345678" fit and "123456789" one over. In the lone-CR case the whole
    // "12345678\r\rnext" is one 14-byte line.
    EXPECT_EQ(readAll(c.input, 1 << 20, 8), c.lines);
    EXPECT_EQ(readAll(c.input, 1, 8), c.lines) << "one byte at a time";
    // Three-byte pieces split CR from LF at offsets that the one-byte and whole-input runs don't.
    EXPECT_EQ(readAll(c.input, 3, 8), c.lines) << "three bytes at a time";
  }
}

// The reader says "too long" while the line still streams in: its writer
// holds back the line's end until the reader has answered.
TEST(LineReader, ALongLineIsReportedBeforeItEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::latch answered(1);
  std::thread writer([&] {
    const std::string piece(1 << 16, 'x');
    // Four times the bound, in pieces; the reader keeps none of it.
    for (std::size_t sent = 0; sent < 4 * (std::size_t{1} << 20); sent += piece.size()) {
      ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    // If next() waited for the newline before answering, both threads would wait forever.
    answered.wait();
    const std::string rest = "xxx\nnext\n";
    ASSERT_EQ(::write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ::close(fds[1]);
  });
  LineReader reader(fds[0], std::size_t{1} << 20);
  std::string line;
  EXPECT_EQ(reader.next(line), LineRead::tooLong);
  // A small capacity shows the skipped megabytes were never gathered into line.
  EXPECT_LE(line.capacity(), std::size_t{64});
  answered.count_down();
  // The reader discards through the long line's "xxx\n" tail, then returns the next line whole.
  EXPECT_EQ(reader.next(line), LineRead::line);
  EXPECT_EQ(line, "next");
  EXPECT_EQ(reader.next(line), LineRead::endOfInput);
  writer.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace veskar
