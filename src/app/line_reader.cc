/*
 * Splits a descriptor's bytes into lines, using one growing buffer whose unread window is [begin_,
 * end_). next() looks for "\n" in that window and gathers a partial line into the caller's string
 * across fill() calls. Once a line passes the bound, it switches to skipping, and the following
 * call discards bytes up to the newline. fill() marks end of input on EOF or on any read error
 * other than EINTR; after that it returns false without reading again.
 */
#include "app/line_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace veskar {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

LineReader::LineReader(int fd, std::size_t maxLineBytes)
    : fd_(fd), maxLineBytes_(maxLineBytes), buffer_(kReadSize) {}

bool LineReader::fill() {
  if (atEnd_) return false;
  // An empty window is rewound, so reads land at the start and the buffer need not grow.
  if (begin_ == end_) begin_ = end_ = 0;
  // With less than a quarter of kReadSize free at the tail, the buffer grows. Example: size 65536
  // and end_ 60000 leave 5536 < 16384, so it grows to 125536.
  if (buffer_.size() - end_ < kReadSize / 4) {
    buffer_.resize(std::max(buffer_.size(), end_ + kReadSize));
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    atEnd_ = true;
    return false;
  }
}

bool LineReader::skipRestOfLine() {
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    if (newline != nullptr) {
      begin_ += static_cast<std::size_t>(newline - start) + 1;
      skipping_ = false;
      return true;
    }
    // Nothing of the skipped line is kept: the whole window is dropped before reading more.
    begin_ = end_ = 0;
    if (!fill()) return false;
  }
}

LineRead LineReader::next(std::string& line) {
  line.clear();
  if (skipping_ && !skipRestOfLine()) return LineRead::endOfInput;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    const std::size_t available = static_cast<std::size_t>((newline != nullptr ? newline : buffer_.data() + end_) - start);
    // One byte of slack: the "\r" of a "\r\n" not read yet is not the line's.
    if (line.size() + available > maxLineBytes_ + (newline != nullptr ? 0 : 1)) {
      // A line one byte over the bound whose last byte is "\r" still fits once that "\r" is
      // removed. That byte is in this window, or it is the last byte already copied when the
      // newline starts the window. Example: with bound 4, "abcd\r\n" gives available 5 ending in
      // "\r", so it returns as "abcd".
      const bool ended = newline != nullptr && line.size() + available == maxLineBytes_ + 1 &&
                         (available > 0 ? start[available - 1] : line.back()) == '\r';
      if (!ended) {
        // The examined bytes are consumed and skipping_ is set, so the next call resumes
        // discarding this line.
        begin_ += available;
        skipping_ = true;
        std::string().swap(line);
        return LineRead::tooLong;
      }
    }
    if (newline != nullptr) {
      line.append(start, newline);
      begin_ += available + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return LineRead::line;
    }
    // No terminator yet: keep what we have and read more.
    line.append(start, end_ - begin_);
    begin_ = end_ = 0;
    if (!fill()) {
      if (line.empty()) return LineRead::endOfInput;
      // A last line without terminator; only "\r\n" is a terminator, so a
      // lone trailing "\r" stays.
      if (line.size() > maxLineBytes_) {
        // No read follows, so the slack byte kept for a possible "\r\n" cannot belong to a
        // terminator. A line over the bound is therefore too long here.
        std::string().swap(line);
        return LineRead::tooLong;
      }
      return LineRead::line;
    }
  }
}

}  // namespace veskar
