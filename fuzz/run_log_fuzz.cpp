// The recorder's run-log scanner: over the input as a log, the scan of a
// buffer, of a stream, and of the same bytes fed in pieces of any size must
// all give what a plain reading of the rules gives with every line whole in
// memory; and so must the file name taken from the kept line. The scanner
// holds only the first 4095 bytes of a line and carries the end of a long
// line across pieces to find the disk-full texts, so pieces, long lines and
// texts split between pieces are where they could part.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "failure_scan.h"

namespace {

constexpr size_t KEPT = PATH_BUF_SIZE - 1;

struct T_MODEL_ {
  bool error_seen = false;
  int failure_kind = RUN_ERROR_FAILED;
  std::string kept;  // whole
};

T_MODEL_ Rules(const std::string& log) {
  T_MODEL_ m;
  for (size_t start = 0; start < log.size();) {
    size_t nl = log.find('\n', start);
    size_t stop = nl == std::string::npos ? log.size() : nl + 1;
    std::string line = log.substr(start, stop - start);
    start = stop;
    if (line.compare(0, 5, "error") == 0) m.error_seen = true;
    if (line.find("No space left on device") != std::string::npos ||
        line.find("Failed writing body") != std::string::npos) {
      m.failure_kind = RUN_ERROR_DISK_FULL;
      return m;
    }
    if (!m.error_seen) m.kept = line;
  }
  return m;
}

// The second piece of the kept line split at double quotes, empty pieces
// dropped, without its first character; false when there is none or it is
// not whole.
bool Rules_Path(const std::string& kept, size_t cap, std::string* out) {
  std::string held = kept.substr(0, KEPT);
  bool cut = kept.size() > KEPT;
  int piece = 0;
  for (size_t p = 0; p < held.size();) {
    if (held[p] == '"') {
      p++;
      continue;
    }
    size_t q = held.find('"', p);
    size_t stop = q == std::string::npos ? held.size() : q;
    if (++piece == 2) {
      std::string text = held.substr(p, stop - p);
      if (stop == held.size() && cut) return false;
      if (text.find('\0') != std::string::npos) return false;
      if (text.size() > cap) return false;
      *out = text.substr(1);
      return true;
    }
    p = stop;
  }
  return false;
}

void Compare(const char* how, const T_RUN_LOG_SCAN_& scan, const T_MODEL_& m, size_t cap) {
  std::string held = m.kept.substr(0, KEPT);
  bool same = scan.error_seen == m.error_seen && scan.failure_kind == m.failure_kind &&
              scan.kept_len == held.size() && memcmp(scan.kept_line, held.data(), held.size()) == 0 &&
              scan.kept_line[scan.kept_len] == '\0' && scan.kept_cut == (m.kept.size() > KEPT);
  if (!same) {
    fprintf(stderr, "%s: error %d kind %d kept %zu cut %d; rules: %d %d %zu %d\n", how,
            scan.error_seen, scan.failure_kind, scan.kept_len, scan.kept_cut, m.error_seen,
            m.failure_kind, held.size(), m.kept.size() > KEPT);
    abort();
  }
  // A heap block of exactly cap bytes, so that ASan sees a write past it.
  std::unique_ptr<char[]> out(new char[cap == 0 ? 1 : cap]);
  std::string want;
  bool found = Relative_Path_Of(&scan, out.get(), cap);
  if (found != Rules_Path(m.kept, cap, &want) || (found && want != std::string(out.get()))) {
    fprintf(stderr, "%s: the file name of the kept line differs (cap %zu)\n", how, cap);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  size_t cap = in.ConsumeIntegralInRange<size_t>(0, PATH_BUF_SIZE + 8);
  uint32_t pieces = in.ConsumeIntegral<uint32_t>();
  std::string log = in.ConsumeRemainingBytesAsString();
  T_MODEL_ m = Rules(log);

  // The scan struct is large: keep it on the heap, where ASan guards it.
  std::unique_ptr<T_RUN_LOG_SCAN_> scan(new T_RUN_LOG_SCAN_);
  Scan_Run_Log_Buffer(log.data(), log.size(), scan.get());
  Compare("buffer", *scan, m, cap);

  // Pieces of 1 to 64 bytes, or now and then of up to 8 KiB.
  Scan_Begin(scan.get());
  uint32_t state = pieces | 1;
  for (size_t at = 0; at < log.size();) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    size_t n = (state & 0x100) ? 1 + state % 8192 : 1 + state % 64;
    if (n > log.size() - at) n = log.size() - at;
    if (Scan_Feed(scan.get(), log.data() + at, n)) break;
    at += n;
  }
  Scan_End(scan.get());
  Compare("pieces", *scan, m, cap);

  FILE* f = log.empty() ? fopen("/dev/null", "r") : fmemopen(&log[0], log.size(), "r");
  if (f == nullptr) abort();
  Scan_Run_Log(f, scan.get());
  fclose(f);
  Compare("stream", *scan, m, cap);
  return 0;
}
