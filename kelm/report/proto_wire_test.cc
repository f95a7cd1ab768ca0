/*
 * Checks the protobuf-style wire encoding in proto_wire.h: compile-time field keys, varint sizes
 * at each seven-bit boundary, and one case per kind of field. Each case goes through `encoded`,
 * which sizes a message with message_size, writes it with write_message and appends it twice
 * through a ProtoBuffer, so a case passes only if size, direct write and buffered append all agree
 * with the expected bytes.
 */
#include "kelm/report/internal/proto_wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kelm_report::internal {
namespace {

// Keys are constants of the field's type, one byte below field 16 and more
// from there on.
static_assert(FieldKey<1, WIRE_LENGTH>::BYTES == std::array<char, 1>{'\x0A'});
// A key is the field number shifted left by three with the wire type in the low bits, so field 15
// gives 120, which still fits one seven-bit varint byte.
static_assert(FieldKey<15, WIRE_VARINT>::BYTES == std::array<char, 1>{'\x78'});
// Field 16 gives 16 << 3 = 128, the first key that needs a second varint byte.
static_assert(FieldKey<16, WIRE_VARINT>::BYTES == std::array<char, 2>{'\x80', '\x01'});
static_assert(FieldKey<17, WIRE_VARINT>::BYTES == std::array<char, 2>{'\x88', '\x01'});
// The largest field number, 2^29 - 1, shifted by three fills 32 bits, and 32 bits take five
// seven-bit groups.
static_assert(FieldKey<(1u << 29) - 1, WIRE_LENGTH>::SIZE == 5);

TEST(ProtoWireTest, VarintSizesAtEverySevenBitBoundary) {
  EXPECT_EQ(varint_size(0), 1u);
  // Stops at nine bytes because 7 * 9 = 63; one past that value is 2^63, which needs ten bytes,
  // the most any uint64_t takes.
  for (int bytes = 1; bytes < 10; ++bytes) {
    const uint64_t last = (uint64_t{1} << (7 * bytes)) - 1;  // the largest of `bytes` bytes
    SCOPED_TRACE(bytes);
    EXPECT_EQ(varint_size(last), static_cast<size_t>(bytes));
    EXPECT_EQ(varint_size(last + 1), static_cast<size_t>(bytes + 1));
    char out[MAX_VARINT_SIZE];
    // put_varint returns the position just past its last byte, so the difference is the count it
    // wrote.
    EXPECT_EQ(put_varint(out, last) - out, bytes);
  }
  // 64 bits in seven-bit groups round up to ten bytes.
  EXPECT_EQ(varint_size(UINT64_MAX), 10u);
}

// A varint length as its bytes.
std::string varint(uint64_t value) {
  // put_varint never writes more than MAX_VARINT_SIZE bytes, so this stack buffer suffices.
  char out[MAX_VARINT_SIZE];
  return std::string(out, put_varint(out, value));
}

// The bytes of `body`: the size that FieldSize gives must be what
// FieldWriter writes, and a buffer appends the same bytes.
template <typename Body>
std::string encoded(const Body& body) {
  // Filled with 0xEE so any byte that write_message leaves unwritten stays visible and fails the
  // comparison with the expected bytes.
  std::string bytes(message_size(body), '\xEE');
  const char* end = write_message(bytes.data(), body);
  EXPECT_EQ(static_cast<size_t>(end - bytes.data()), bytes.size()) << "size and bytes disagree";
  ProtoBuffer buffer;
  // Adding the same fields twice shows that a buffer appends to what it holds rather than starting
  // over.
  buffer.add_fields(body);
  buffer.add_fields(body);
  EXPECT_EQ(buffer.view(), bytes + bytes);
  return bytes;
}

// Fields 17 and 100 lie past 15, so their keys take two bytes; the others take one.
constexpr VarintField<1> NUMBER;
constexpr Int32Field<2> SIGNED;
constexpr BytesField<3> TEXT;
constexpr MessageField<4> CHILD;
constexpr VarintField<17> FAR_NUMBER;
constexpr MessageField<100> FAR_CHILD;

TEST(ProtoWireTest, EveryKindOfFieldGivesItsSizeAndItsBytes) {
  const std::string long_text(200, 'x');
  const std::string huge_text(20000, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"varint 0", encoded([](auto& f) { f.add(NUMBER, 0); }), std::string("\x08\x00", 2)},
      {"varint 300", encoded([](auto& f) { f.add(NUMBER, 300); }), "\x08\xAC\x02"},
      {"largest varint", encoded([](auto& f) { f.add(NUMBER, UINT64_MAX); }),
       "\x08" + std::string(9, '\xFF') + "\x01"},
      {"int32 -1 takes ten bytes", encoded([](auto& f) { f.add(SIGNED, -1); }),
       "\x10" + std::string(9, '\xFF') + "\x01"},
      {"int32 5", encoded([](auto& f) { f.add(SIGNED, 5); }), "\x10\x05"},
      {"two-byte key", encoded([](auto& f) { f.add(FAR_NUMBER, 7); }), "\x88\x01\x07"},
      {"empty bytes", encoded([](auto& f) { f.add(TEXT, std::string_view()); }),
       std::string("\x1A\x00", 2)},
      {"bytes", encoded([](auto& f) { f.add(TEXT, "abc"); }),
       "\x1A\x03"
       "abc"},
      {"bytes of two-byte length", encoded([&](auto& f) { f.add(TEXT, long_text); }),
       "\x1A\xC8\x01" + long_text},
      {"empty message", encoded([](auto& f) { f.add(CHILD, [](auto&) {}); }),
       std::string("\x22\x00", 2)},
      {"message with a two-byte key",
       encoded([](auto& f) { f.add(FAR_CHILD, [](auto& c) { c.add(NUMBER, 1); }); }),
       "\xA2\x06\x02\x08\x01"},
      {"fields given whole", encoded([](auto& f) {
         // Bytes given whole go out as they stand and keep their place among the fields added
         // around them.
         f.add_encoded("\x08\x01");
         f.add(NUMBER, 2);
       }),
       "\x08\x01\x08\x02"},
      // The outer length counts the inner length's three bytes.
      {"nested lengths of one and three bytes", encoded([&](auto& f) {
         f.add(CHILD, [&](auto& c) {
           c.add(NUMBER, 1);
           // 20000 is above 16383, the largest three-byte... no: 20000 needs three varint bytes,
           // so the inner message is 1 + 3 + 20000 = 20004 bytes and its own length also takes
           // three bytes, giving the outer body 2 + 1 + 3 + 20004 = 20010.
           c.add(CHILD, [&](auto& g) { g.add(TEXT, huge_text); });
         });
       }),
       "\x22" + varint(2 + 1 + 3 + 1 + 3 + 20000) + "\x08\x01\x22" + varint(1 + 3 + 20000) +
           "\x1A" + varint(20000) + huge_text},
      {"message of 127 bytes keeps one length byte", encoded([&](auto& f) {
         // Key 1 + length byte 1 + 125 text bytes = 127, the largest body whose length still fits
         // one byte.
         f.add(CHILD, [&](auto& c) { c.add(TEXT, std::string_view(long_text).substr(0, 125)); });
       }),
       "\x22\x7F\x1A\x7D" + long_text.substr(0, 125)},
      {"message of 128 bytes takes two", encoded([&](auto& f) {
         // 1 + 1 + 124 text bytes = 126, plus the two bytes of NUMBER 0, makes 128, the first
         // length that needs two bytes.
         f.add(CHILD, [&](auto& c) {
           c.add(TEXT, std::string_view(long_text).substr(0, 124));
           c.add(NUMBER, 0);
         });
       }),
       "\x22\x80\x01\x1A\x7C" + long_text.substr(0, 124) + std::string("\x08\x00", 2)},
  };
  // The size and buffer checks already ran inside `encoded` while the table was built; this loop
  // compares only the final bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes, c.expected);
  }
}

}  // namespace
}  // namespace kelm_report::internal
