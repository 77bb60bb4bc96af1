// Commits one fault of the kind named by its argument, so that the sanitizer
// build can prove that a report ends the process with the failing status
// under the options ctest runs with.
#include <climits>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  volatile int pick = argc;  // defeats constant folding
  if (std::strcmp(argv[1], "heap") == 0) {
    char* p = static_cast<char*>(std::malloc(8));
    volatile char c = p[pick + 6];  // one past the end
    std::free(p);
    return c == 'x' ? 0 : 1;
  }
  if (std::strcmp(argv[1], "overflow") == 0) {
    volatile int big = INT_MAX - 1;
    return big + pick > 0 ? 0 : 1;  // INT_MAX - 1 + 2
  }
  if (std::strcmp(argv[1], "leak") == 0) {
    static void* volatile sink;
    sink = std::malloc(64);
    if (sink == nullptr) return 1;
    sink = nullptr;  // the only pointer to the block is gone
    return 0;
  }
  return 2;
}
