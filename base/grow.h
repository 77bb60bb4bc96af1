// A growable array for code that carries no C++ runtime (libvellora, the
// schedule writer): realloc underneath, no exceptions, no operator new. A
// failed growth is answered, never thrown: the array stays as it was and
// the caller decides what running out of memory means for its job.
//
// The items are moved by realloc, so only trivially copyable types go in.
// The capacity doubles from the first size given, so n items cost O(n)
// copying in all and at most twice their room.
#ifndef VELLORA_BASE_GROW_H
#define VELLORA_BASE_GROW_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

template <class T>
class T_GROW_ {
  static_assert(std::is_trivially_copyable<T>::value, "items are moved by realloc");

 public:
  // first: the room taken at the first growth, in items.
  explicit T_GROW_(size_t first = 16) : m_first(first > 0 ? first : 1) {}
  T_GROW_(const T_GROW_&) = delete;
  T_GROW_& operator=(const T_GROW_&) = delete;
  ~T_GROW_() { free(m_items); }

  bool Push(const T& item) { return Append(&item, 1); }

  // Appends n items. False when the room cannot be had; then nothing is
  // appended.
  bool Append(const T* items, size_t n) {
    if (!Reserve(n)) return false;
    if (n > 0) memcpy(m_items + m_n, items, n * sizeof(T));
    m_n += n;
    return true;
  }

  // Room for n more items than are held, none added.
  bool Reserve(size_t more) {
    if (more > SIZE_MAX / sizeof(T) - m_n) return false;
    const size_t need = m_n + more;
    if (need <= m_cap) return true;
    size_t cap = m_cap > 0 ? m_cap : m_first;
    while (cap < need) cap = cap > SIZE_MAX / sizeof(T) / 2 ? need : cap * 2;
    T* grown = static_cast<T*>(realloc(m_items, cap * sizeof(T)));
    if (grown == nullptr) return false;
    m_items = grown;
    m_cap = cap;
    return true;
  }

  // The items, null while none was ever added (qsort and bsearch must not
  // be handed that: check Size first).
  T* Items() { return m_items; }
  const T* Items() const { return m_items; }
  size_t Size() const { return m_n; }
  T& operator[](size_t i) { return m_items[i]; }
  const T& operator[](size_t i) const { return m_items[i]; }

 private:
  T* m_items = nullptr;
  size_t m_n = 0;
  size_t m_cap = 0;
  size_t m_first;
};

#endif
