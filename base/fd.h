// An owned descriptor, closed when its owner goes out of scope: a function
// with several ways out writes no close on each of them.
#ifndef VELLORA_BASE_FD_H
#define VELLORA_BASE_FD_H

#include <unistd.h>

class T_FD_ {
 public:
  T_FD_() = default;
  // Takes fd (-1 for none) to own.
  explicit T_FD_(int fd) : m_fd(fd) {}
  T_FD_(const T_FD_&) = delete;
  T_FD_& operator=(const T_FD_&) = delete;
  T_FD_(T_FD_&& other) : m_fd(other.Release()) {}
  T_FD_& operator=(T_FD_&& other) {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~T_FD_() { Reset(); }

  int Get() const { return m_fd; }
  bool Ok() const { return m_fd >= 0; }
  // Gives the descriptor up without closing it: it is the caller's now.
  int Release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the one held, if any, and holds fd instead.
  void Reset(int fd = -1) {
    if (m_fd >= 0) close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

#endif
