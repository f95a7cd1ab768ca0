#include "kelm/report/internal/proto_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelm_report::internal {
namespace {

TEST(ProtoWireTest, VarintSizesAtEverySevenBitBoundary) {
  EXPECT_EQ(varint_size(0), 1u);
  for (int bytes = 1; bytes < 10; ++bytes) {
    const uint64_t last = (uint64_t{1} << (7 * bytes)) - 1;  // the largest of `bytes` bytes
    SCOPED_TRACE(bytes);
    EXPECT_EQ(varint_size(last), static_cast<size_t>(bytes));
    EXPECT_EQ(varint_size(last + 1), static_cast<size_t>(bytes + 1));
  }
  EXPECT_EQ(varint_size(UINT64_MAX), 10u);

  ProtoBuffer buffer;
  for (uint64_t value : {uint64_t{0}, uint64_t{127}, uint64_t{128}, uint64_t{300}, UINT64_MAX}) {
    buffer.clear();
    buffer.add_varint(value);
    EXPECT_EQ(buffer.size(), varint_size(value)) << value;
  }
  buffer.clear();
  buffer.add_varint(300);
  EXPECT_EQ(buffer.view(), std::string("\xAC\x02"));
}

TEST(ProtoWireTest, NestedMessagesGetExactLengthsAtAnySize) {
  // A body of 127 bytes keeps its one length byte; 128 and 20000 bytes move
  // the body right to make room for two and three.
  for (size_t body : {size_t{0}, size_t{127}, size_t{128}, size_t{20000}}) {
    SCOPED_TRACE(body);
    ProtoBuffer buffer;
    buffer.add_uint(1, 5);
    const ProtoBuffer::Nested nested = buffer.begin(2);
    buffer.append(std::string(body, 'x'));
    buffer.end(nested);
    buffer.add_uint(3, 7);
    std::string expected = "\x08\x05\x12";
    for (uint64_t length = body;; length >>= 7) {
      expected.push_back(static_cast<char>(length >= 0x80 ? (length & 0x7F) | 0x80 : length));
      if (length < 0x80) break;
    }
    expected += std::string(body, 'x') + "\x18\x07";
    EXPECT_EQ(buffer.view(), expected);
  }
}

}  // namespace
}  // namespace kelm_report::internal
