#ifndef COMMON_FOUNDATION_ZN_BUFFER_H_
#define COMMON_FOUNDATION_ZN_BUFFER_H_

#include <cstring>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// An owning array of exactly `capacity` elements with a separate count of
// valid leading elements. It never grows by itself: a writer that appends
// sets a larger capacity first, in steps of its own. Every capacity change
// and every assignment allocates the exact size and copies.
//
// Elements beyond the data length, and new room from a larger capacity, are
// uninitialised. Only `char` and `unsigned char` are instantiated (and
// exported by Common.dll); a program that includes this header compiles its
// own identical copy of the members it uses.
//
// A failed allocation throws std::bad_alloc; construction and SetCapacity
// then leave the buffer as it was, assignment leaves it empty.
template <class T>
class ZNBuffer {
 public:
  ZNBuffer();
  explicit ZNBuffer(unsigned capacity);
  ZNBuffer(const ZNBuffer& other);
  virtual ~ZNBuffer();

  // Copies the whole capacity, not only the valid data.
  ZNBuffer& operator=(const ZNBuffer& other);

  // Keeps the first min(old, new) elements; lowers the data length when it
  // no longer fits but never raises it.
  void SetCapacity(unsigned capacity);
  unsigned GetCapacity() const;

  // Clamped to the capacity.
  void SetDataLength(unsigned length);
  unsigned GetDataLength() const;

  T* data();
  const T* data() const;
  // No range check: the index must be below the capacity.
  T operator[](unsigned index) const;

  void Free();
  // Exchanges the two buffers' storage, without copying or allocating.
  void Swap(ZNBuffer& other);

 private:
  unsigned m_capacity;
  T* m_data;
  unsigned m_dataLength;
};

// Defined out of the class so that Common.dll's explicit instantiations
// export every member (GCC exports no in-class inline member).

template <class T>
ZNBuffer<T>::ZNBuffer() : m_capacity(0), m_data(nullptr), m_dataLength(0) {}

template <class T>
ZNBuffer<T>::ZNBuffer(unsigned capacity)
    : m_capacity(capacity), m_data(capacity ? new T[capacity] : nullptr), m_dataLength(0) {}

template <class T>
ZNBuffer<T>::ZNBuffer(const ZNBuffer& other) : m_capacity(0), m_data(nullptr), m_dataLength(0) {
  *this = other;
}

template <class T>
ZNBuffer<T>::~ZNBuffer() {
  delete[] m_data;
}

template <class T>
ZNBuffer<T>& ZNBuffer<T>::operator=(const ZNBuffer& other) {
  if (this == &other) return *this;
  Free();
  if (other.m_capacity != 0) {
    m_data = new T[other.m_capacity];
    m_capacity = other.m_capacity;
    std::memcpy(m_data, other.m_data, other.m_capacity * sizeof(T));
    m_dataLength = other.m_dataLength < m_capacity ? other.m_dataLength : m_capacity;
  }
  return *this;
}

template <class T>
void ZNBuffer<T>::SetCapacity(unsigned capacity) {
  if (capacity == m_capacity) return;
  T* data = nullptr;
  if (capacity != 0) {
    data = new T[capacity];
    const unsigned kept = capacity < m_capacity ? capacity : m_capacity;
    if (kept != 0) std::memcpy(data, m_data, kept * sizeof(T));
  }
  delete[] m_data;
  m_data = data;
  m_capacity = capacity;
  if (m_dataLength > capacity) m_dataLength = capacity;
}

template <class T>
unsigned ZNBuffer<T>::GetCapacity() const {
  return m_capacity;
}

template <class T>
void ZNBuffer<T>::SetDataLength(unsigned length) {
  m_dataLength = length < m_capacity ? length : m_capacity;
}

template <class T>
unsigned ZNBuffer<T>::GetDataLength() const {
  return m_dataLength;
}

template <class T>
T* ZNBuffer<T>::data() {
  return m_data;
}

template <class T>
const T* ZNBuffer<T>::data() const {
  return m_data;
}

template <class T>
T ZNBuffer<T>::operator[](unsigned index) const {
  return m_data[index];
}

template <class T>
void ZNBuffer<T>::Free() {
  delete[] m_data;
  m_data = nullptr;
  m_capacity = 0;
  m_dataLength = 0;
}

template <class T>
void ZNBuffer<T>::Swap(ZNBuffer& other) {
  T* const data = m_data;
  const unsigned capacity = m_capacity;
  const unsigned length = m_dataLength;
  m_data = other.m_data;
  m_capacity = other.m_capacity;
  m_dataLength = other.m_dataLength;
  other.m_data = data;
  other.m_capacity = capacity;
  other.m_dataLength = length;
}

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_BUFFER_H_
