// Test-only: a stream buffer that takes `limit` bytes and then fails, and a
// sweep that runs a writer against it for limits from 0 to past the end of
// the writer's whole output.
//
//   report_test::expect_failures_reported([&](std::ostream& out) {
//     return write_trace_json(report, out);
//   });
//
// Below the output's size the writer must fail with "report output stream
// failed", having handed the stream only a prefix of its whole output; at
// the size and past it, it must succeed with the whole output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "kelm/runtime/error.h"

namespace kelm_report::report_test {

// Keeps what it accepts. It has no put area of its own, so every byte goes
// through xsputn or overflow and the limit is exact.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(size_t limit) : limit_(limit) {}

  const std::string& accepted() const { return accepted_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const size_t taken = std::min(static_cast<size_t>(count), limit_ - accepted_.size());
    accepted_.append(data, taken);
    return static_cast<std::streamsize>(taken);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (accepted_.size() == limit_) return traits_type::eof();
    accepted_.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  size_t limit_;
  std::string accepted_;
};

// The limits to try for an output of `size` bytes: every one for a small
// output, otherwise both ends densely and the middle sampled, always with
// size - 1, size and size + 1.
inline std::vector<size_t> failure_limits(size_t size) {
  constexpr size_t EVERY_LIMIT_UP_TO = 4096;
  constexpr size_t EDGE = 256;
  constexpr size_t MIDDLE_SAMPLES = 256;
  std::vector<size_t> limits;
  if (size <= EVERY_LIMIT_UP_TO) {
    for (size_t n = 0; n <= size + 1; ++n) limits.push_back(n);
    return limits;
  }
  for (size_t n = 0; n < EDGE; ++n) limits.push_back(n);
  for (size_t i = 0; i < MIDDLE_SAMPLES; ++i) {
    limits.push_back(EDGE + (size - 2 * EDGE) * i / MIDDLE_SAMPLES);
  }
  for (size_t n = size - EDGE; n <= size + 1; ++n) limits.push_back(n);
  return limits;
}

// `write(out)` returns a Result<void>. Returns the whole output.
template <class Write>
std::string expect_failures_reported(Write write) {
  std::ostringstream whole_stream;
  const kelm_runtime::Result<void> whole_result = write(whole_stream);
  EXPECT_TRUE(whole_result.has_value()) << whole_result.error().message;
  const std::string whole = whole_stream.str();
  EXPECT_FALSE(whole.empty());
  for (const size_t limit : failure_limits(whole.size())) {
    FailingBuffer buffer(limit);
    std::ostream out(&buffer);
    const kelm_runtime::Result<void> result = write(out);
    if (limit < whole.size()) {
      if (result.has_value()) {
        ADD_FAILURE() << "success reported on a stream that failed after " << limit << " of "
                      << whole.size() << " bytes";
        return whole;
      }
      EXPECT_EQ(result.error().message, "report output stream failed") << "limit " << limit;
    } else {
      EXPECT_TRUE(result.has_value()) << "limit " << limit << ": " << result.error().message;
      EXPECT_EQ(buffer.accepted().size(), whole.size()) << "limit " << limit;
    }
    if (whole.compare(0, buffer.accepted().size(), buffer.accepted()) != 0) {
      ADD_FAILURE() << "the stream that failed after " << limit
                    << " bytes got other bytes than the whole output's start";
      return whole;
    }
  }
  return whole;
}

}  // namespace kelm_report::report_test
