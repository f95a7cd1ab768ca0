// A stream buffer for benchmarks of writers: it counts the bytes it is given
// and keeps none of them, so a benchmark measures the writer, not a string.
#pragma once

#include <cstdint>
#include <streambuf>

namespace kelm_bench {

class CountingBuffer : public std::streambuf {
 public:
  uint64_t bytes = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize count) override {
    bytes += static_cast<uint64_t>(count);
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++bytes;
    return traits_type::not_eof(c);
  }
};

}  // namespace kelm_bench
