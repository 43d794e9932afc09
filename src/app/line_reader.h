// Reads lines from a descriptor, each up to a bound in length.
#ifndef VESKAR_APP_LINE_READER_H_
#define VESKAR_APP_LINE_READER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace veskar {

// The longest input line taken, without its terminator: 16 MiB. The largest
// chunk a host sends (a few hundred milliseconds, some 10 kB of Base64) is far
// below it; a line that runs on past it is a host's fault, and must not grow
// the helper's memory without end.
inline constexpr std::size_t kMaxInputLineBytes = std::size_t{16} << 20;

enum class LineRead {
  line,        // a whole line, in the caller's string
  tooLong,     // a line passed the bound; the rest of it will be skipped
  endOfInput,  // nothing more (or the descriptor failed, which ends input the same way)
};

class LineReader {
 public:
  explicit LineReader(int fd, std::size_t maxLineBytes = kMaxInputLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line into `line`, without its "\n" or "\r\n"; a last line
  // without terminator counts. Returns tooLong as soon as a line's bytes
  // pass maxLineBytes, before the line has ended: `line` is then emptied,
  // and the next call skips to the end of that line without keeping what it
  // skips, then goes on as usual.
  LineRead next(std::string& line);

 private:
  bool fill();
  // Drops input up to and with the next "\n". False at end of input.
  bool skipRestOfLine();

  const int fd_;
  const std::size_t maxLineBytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are [begin_, end_)
  std::size_t end_ = 0;
  bool atEnd_ = false;
  bool skipping_ = false;  // inside a line that was too long
};

}  // namespace veskar

#endif  // VESKAR_APP_LINE_READER_H_
