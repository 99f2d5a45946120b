/*
 * Runs the same checks on the buffer for both element types it is instantiated with. They follow
 * the two numbers a buffer keeps, capacity and data length, through construction, resizing,
 * copying and freeing, and look at the array pointer to see when storage is absent, kept or
 * separate. Fill gives every element a known value, so a test can also tell what happens to
 * elements behind the data length.
 */
#include "common/foundation/zn_buffer.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNBuffer;

// The fixture is a template so that TYPED_TEST can build each test once per type in ByteTypes.
template <class T>
class ZNBufferTest : public ::testing::Test {
 protected:
  // A buffer of `capacity` elements holding 0, 1, 2, ... throughout.
  static void Fill(ZNBuffer<T>& buffer, unsigned capacity, unsigned dataLength) {
    // The capacity comes first, since SetDataLength clamps to it: on an empty buffer the length
    // would become 0.
    buffer.SetCapacity(capacity);
    for (unsigned i = 0; i < capacity; ++i) buffer.data()[i] = static_cast<T>(i);
    buffer.SetDataLength(dataLength);
  }
};

using ByteTypes = ::testing::Types<char, unsigned char>;
// Must stand before the first TYPED_TEST, which uses the type list registered here.
TYPED_TEST_SUITE(ZNBufferTest, ByteTypes);

TYPED_TEST(ZNBufferTest, ConstructionAllocatesExactly) {
  ZNBuffer<TypeParam> empty;
  EXPECT_EQ(0u, empty.GetCapacity());
  EXPECT_EQ(0u, empty.GetDataLength());
  EXPECT_EQ(nullptr, empty.data());

  ZNBuffer<TypeParam> sized(16);
  EXPECT_EQ(16u, sized.GetCapacity());
  EXPECT_EQ(0u, sized.GetDataLength());
  EXPECT_NE(nullptr, sized.data());

  // Capacity 0 allocates nothing, so the pointer is null just as after default construction.
  ZNBuffer<TypeParam> zero(0);
  EXPECT_EQ(nullptr, zero.data());
}

TYPED_TEST(ZNBufferTest, SetCapacityKeepsLeadingElements) {
  ZNBuffer<TypeParam> buffer;
  // `this->` is required because the base class depends on the type parameter; a plain Fill would
  // not be found.
  this->Fill(buffer, 10, 10);

  TypeParam* before = buffer.data();
  buffer.SetCapacity(10);
  EXPECT_EQ(before, buffer.data());  // same capacity: same array

  buffer.SetCapacity(4);
  EXPECT_EQ(4u, buffer.GetCapacity());
  // The length drops from 10 to 4 together with the capacity.
  EXPECT_EQ(4u, buffer.GetDataLength());
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(static_cast<TypeParam>(i), buffer[i]);

  buffer.SetDataLength(3);
  buffer.SetCapacity(10);
  EXPECT_EQ(10u, buffer.GetCapacity());
  EXPECT_EQ(3u, buffer.GetDataLength());  // growing never raises it
  // Element 3 lies behind the data length of 3 and still survives, because SetCapacity copies by
  // capacity. Elements 4 to 9 are uninitialised and must not be compared.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(static_cast<TypeParam>(i), buffer[i]);

  buffer.SetCapacity(0);
  EXPECT_EQ(nullptr, buffer.data());
  EXPECT_EQ(0u, buffer.GetCapacity());
  EXPECT_EQ(0u, buffer.GetDataLength());
}

TYPED_TEST(ZNBufferTest, DataLengthIsClampedToCapacity) {
  ZNBuffer<TypeParam> buffer(16);
  buffer.SetDataLength(100);
  EXPECT_EQ(16u, buffer.GetDataLength());
  buffer.SetDataLength(5);
  EXPECT_EQ(5u, buffer.GetDataLength());

  ZNBuffer<TypeParam> empty;
  // With capacity 0 any length is clamped to 0.
  empty.SetDataLength(1);
  EXPECT_EQ(0u, empty.GetDataLength());
}

TYPED_TEST(ZNBufferTest, AssignmentCopiesTheWholeCapacity) {
  ZNBuffer<TypeParam> source;
  this->Fill(source, 8, 3);

  // Starts with storage of its own, which the assignment has to replace.
  ZNBuffer<TypeParam> target(2);
  target = source;
  EXPECT_EQ(8u, target.GetCapacity());
  EXPECT_EQ(3u, target.GetDataLength());
  EXPECT_NE(source.data(), target.data());
  // Compares all 8 elements although only 3 count as data.
  EXPECT_EQ(0, std::memcmp(source.data(), target.data(), 8));

  // Independent copies, by assignment and by construction.
  ZNBuffer<TypeParam> constructed(source);
  target.data()[0] = static_cast<TypeParam>(99);
  constructed.data()[1] = static_cast<TypeParam>(98);
  EXPECT_EQ(static_cast<TypeParam>(0), source[0]);
  EXPECT_EQ(static_cast<TypeParam>(1), source[1]);
  EXPECT_EQ(8u, constructed.GetCapacity());
  EXPECT_EQ(3u, constructed.GetDataLength());

  target = target;  // self-assignment changes nothing
  EXPECT_EQ(8u, target.GetCapacity());
  EXPECT_EQ(static_cast<TypeParam>(99), target[0]);
}

TYPED_TEST(ZNBufferTest, AssigningAnEmptyBufferEmptiesTheTarget) {
  ZNBuffer<TypeParam> full;
  this->Fill(full, 8, 8);
  // The class declares no move assignment, so the temporary is copied: the target is freed first,
  // and a source without capacity leaves it that way.
  full = ZNBuffer<TypeParam>();
  EXPECT_EQ(0u, full.GetCapacity());
  EXPECT_EQ(0u, full.GetDataLength());
  EXPECT_EQ(nullptr, full.data());
}

TYPED_TEST(ZNBufferTest, FreeEmptiesTheBuffer) {
  ZNBuffer<TypeParam> buffer(32);
  buffer.SetDataLength(32);
  buffer.Free();
  EXPECT_EQ(0u, buffer.GetCapacity());
  EXPECT_EQ(0u, buffer.GetDataLength());
  EXPECT_EQ(nullptr, buffer.data());
  // A freed buffer remains usable and allocates again on request.
  buffer.SetCapacity(4);
  EXPECT_EQ(4u, buffer.GetCapacity());
}

}  // namespace
