// The settings-file store: [section] lines and key="value" lines.
//
// Several processes under different accounts write one settings file, so
// every write is a whole new file renamed over the old one while holding an
// exclusive lock on the containing folder. A reader therefore sees either the
// old file or the new one, never a mixture, and a setter's read-modify-write
// cannot drop a key that another setter wrote in the meantime. Readers take
// no lock: the rename is what keeps them safe. The lock is waited for only a
// few seconds, because any account that can open the folder can hold it.
// The copy is synced before its rename and the folder after it, so that a
// power cut leaves the old file or the new one, never an empty one.
//
// Reading is one pass over a file of bounded size, so a hostile or damaged
// file costs a request little.
//
// Memory is plain malloc/free and nothing here throws: the callers are
// procedural code that releases lists with Release_Sect_List.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "durable.h"
#include "fd.h"
#include "flock_wait.h"
#include "line.h"
#include "log_failure.h"
#include "platform.h"

namespace {

// A settings file larger than this is not one of ours: the app writes a few
// hundred bytes. Over it a file reads as unreadable and is never replaced by
// a setter, and no writer makes one.
constexpr size_t CONF_FILE_MAX = 256 * 1024;

// ---- Growing text buffer ---------------------------------------------------

struct T_TEXT_ {
  char* data;
  size_t len;
  size_t cap;
  bool failed;
};

void Text_Add(T_TEXT_& t, const char* s, size_t n) {
  if (t.failed) return;
  if (t.len + n + 1 > t.cap) {
    size_t cap = t.cap < 256 ? 256 : t.cap;
    while (t.len + n + 1 > cap) cap *= 2;
    char* grown = (char*)realloc(t.data, cap);
    if (grown == nullptr) {
      t.failed = true;
      return;
    }
    t.data = grown;
    t.cap = cap;
  }
  memcpy(t.data + t.len, s, n);
  t.len += n;
  t.data[t.len] = '\0';
}

void Text_Add(T_TEXT_& t, const char* s) { Text_Add(t, s, strlen(s)); }

void Text_Add_Char(T_TEXT_& t, char c) { Text_Add(t, &c, 1); }

// ---- Nodes -------------------------------------------------------------------

char* Dup_Bytes(const char* s, size_t n) {
  char* d = (char*)malloc(n + 1);
  if (d == nullptr) return nullptr;
  memcpy(d, s, n);
  d[n] = '\0';
  return d;
}

char* Dup(const char* s) { return Dup_Bytes(s, strlen(s)); }

void Release_Pairs(T_STR_PAIR_NODE_* pair) {
  while (pair != nullptr) {
    T_STR_PAIR_NODE_* next = pair->next;
    free(pair->key);
    free(pair->value);
    free(pair);
    pair = next;
  }
}

T_STR_PAIR_NODE_* Find_Pair(T_STR_PAIR_NODE_* head, const char* key) {
  for (; head != nullptr; head = head->next) {
    if (head->key != nullptr && strcmp(head->key, key) == 0) return head;
  }
  return nullptr;
}

T_STR_SECT_NODE_* Find_Sect(T_STR_SECT_NODE_* list, const char* name) {
  for (; list != nullptr; list = list->next) {
    if (list->name != nullptr && strcmp(list->name, name) == 0) return list;
  }
  return nullptr;
}

T_STR_SECT_NODE_* New_Sect(const char* name, size_t n) {
  T_STR_SECT_NODE_* sect = (T_STR_SECT_NODE_*)calloc(1, sizeof *sect);
  if (sect == nullptr) return nullptr;
  sect->name = Dup_Bytes(name, n);
  if (sect->name == nullptr) {
    free(sect);
    return nullptr;
  }
  return sect;
}

// Appends a key the caller knows to be missing; the value is taken over.
int Append_Pair(T_STR_PAIR_NODE_** head, char* key, char* value) {
  T_STR_PAIR_NODE_* pair = (T_STR_PAIR_NODE_*)calloc(1, sizeof *pair);
  if (pair == nullptr) return -1;
  pair->key = key;
  pair->value = value;
  T_STR_PAIR_NODE_** end = head;
  while (*end != nullptr) end = &(*end)->next;
  *end = pair;
  return 0;
}

// The section named, appended at the end of the list when it is missing.
T_STR_SECT_NODE_* Need_Sect(T_STR_SECT_NODE_** list, const char* name) {
  T_STR_SECT_NODE_** end = list;
  for (; *end != nullptr; end = &(*end)->next) {
    if ((*end)->name != nullptr && strcmp((*end)->name, name) == 0) return *end;
  }
  *end = New_Sect(name, strlen(name));
  return *end;
}

// ---- Text layout ---------------------------------------------------------------

bool Is_Blank(char c) { return c == ' ' || c == '\t'; }

// Names must survive a round trip through the line layout: no line break,
// no "=" in a key, no "]" in a section name, no blank at either end.
bool Is_Name_Usable(const char* name, const char* forbidden) {
  size_t n = strlen(name);
  if (n == 0 || Is_Blank(name[0]) || Is_Blank(name[n - 1])) return false;
  return strpbrk(name, forbidden) == nullptr;
}

bool Is_Key_Usable(const char* key) {
  return key != nullptr && key[0] != '[' && Is_Name_Usable(key, "=\n\r");
}

bool Is_Sect_Usable(const char* name) {
  return name != nullptr && Is_Name_Usable(name, "]\n\r");
}

void Trim(const char*& begin, const char*& end) {
  while (begin < end && Is_Blank(*begin)) begin++;
  while (end > begin && Is_Blank(end[-1])) end--;
}

// Reads "..." with its escapes from begin into out, which has room for
// end - begin bytes (an escape only ever shortens the text); the length
// read, or -1 when the closing quote is missing.
ptrdiff_t Unquote(const char* begin, const char* end, char* out) {
  char* o = out;
  for (const char* p = begin + 1; p < end; ++p) {
    if (*p == '"') return o - out;
    if (*p != '\\' || p + 1 == end) {
      *o++ = *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      default: *o++ = *p; break;
    }
  }
  return -1;
}

void Add_Quoted_Value(T_TEXT_& out, const char* value) {
  Text_Add_Char(out, '"');
  for (const char* p = value; *p != '\0'; ++p) {
    switch (*p) {
      case '\\': Text_Add(out, "\\\\"); break;
      case '"': Text_Add(out, "\\\""); break;
      case '\n': Text_Add(out, "\\n"); break;
      case '\r': Text_Add(out, "\\r"); break;
      case '\t': Text_Add(out, "\\t"); break;
      default: Text_Add_Char(out, *p); break;
    }
  }
  Text_Add_Char(out, '"');
}

// ---- Parsing in one pass --------------------------------------------------------
//
// The first occurrence of a key wins and a section named twice is one
// section, so every line must know what came before it. A list walk per line
// would make a file of n keys cost n*n; instead one hash index, alive only
// while the text is parsed, maps each section name to its node and the end of
// its pair list, and each (section, key) to whether it was seen. Its memory
// is proportional to the keys read, not to the file.

struct T_INDEX_ENTRY_ {
  const void* owner;  // null for a section name, else the key's section
  const char* key;    // null: the slot is free
  size_t hash;
  T_STR_SECT_NODE_* sect;     // section entries
  T_STR_PAIR_NODE_** pair_end;  // section entries: where the next pair goes
};

struct T_INDEX_ {
  T_INDEX_ENTRY_* slots = nullptr;
  size_t cap = 0;  // a power of two
  size_t count = 0;

  // FNV-1a over the key, then a full avalanche (the finaliser of
  // MurmurHash3) so that the low bits that pick a slot depend on every byte:
  // short keys that differ in one character must not fall into one run.
  static size_t Hash(const void* owner, const char* key) {
    uint64_t h = UINT64_C(14695981039346656037) ^ (uint64_t)(uintptr_t)owner;
    for (const unsigned char* p = (const unsigned char*)key; *p != '\0'; ++p) {
      h = (h ^ *p) * UINT64_C(1099511628211);
    }
    h ^= h >> 33;
    h *= UINT64_C(0xff51afd7ed558ccd);
    h ^= h >> 33;
    h *= UINT64_C(0xc4ceb9fe1a85ec53);
    h ^= h >> 33;
    return (size_t)h;
  }

  T_INDEX_ENTRY_* Slot(const void* owner, const char* key, size_t hash) const {
    for (size_t i = hash & (cap - 1);; i = (i + 1) & (cap - 1)) {
      T_INDEX_ENTRY_* e = &slots[i];
      if (e->key == nullptr) return e;
      if (e->hash == hash && e->owner == owner && strcmp(e->key, key) == 0) return e;
    }
  }

  // The entry of (owner, key), or null.
  T_INDEX_ENTRY_* Find(const void* owner, const char* key) const {
    if (cap == 0) return nullptr;
    T_INDEX_ENTRY_* e = Slot(owner, key, Hash(owner, key));
    return e->key == nullptr ? nullptr : e;
  }

  // A new entry for a (owner, key) known to be missing; key must outlive the
  // index. Null when memory runs out.
  T_INDEX_ENTRY_* Add(const void* owner, const char* key) {
    if ((count + 1) * 2 > cap && !Grow()) return nullptr;
    size_t hash = Hash(owner, key);
    T_INDEX_ENTRY_* e = Slot(owner, key, hash);
    *e = {owner, key, hash, nullptr, nullptr};
    count++;
    return e;
  }

  bool Grow() {
    size_t want = cap == 0 ? 64 : cap * 2;
    T_INDEX_ENTRY_* grown = (T_INDEX_ENTRY_*)calloc(want, sizeof *grown);
    if (grown == nullptr) return false;
    T_INDEX_ENTRY_* old = slots;
    size_t old_cap = cap;
    slots = grown;
    cap = want;
    for (size_t i = 0; i < old_cap; ++i) {
      if (old[i].key != nullptr) *Slot(old[i].owner, old[i].key, old[i].hash) = old[i];
    }
    free(old);
    return true;
  }

  ~T_INDEX_() { free(slots); }
};

struct T_PARSER_ {
  T_STR_SECT_NODE_** sect_end;  // where the next new section goes
  T_STR_SECT_NODE_* current;    // the section of the key lines, or null
  T_INDEX_ index;
};

// A section header; key lines after one that the layout cannot write back
// are garbage, as key lines before the first section are.
int Parse_Header(T_PARSER_& parser, const char* begin, const char* end) {
  parser.current = nullptr;
  T_TEXT_ name = {nullptr, 0, 0, false};
  Text_Add(name, begin, (size_t)(end - begin));
  if (name.failed) {
    free(name.data);
    return -1;
  }
  if (!Is_Sect_Usable(name.data)) {
    free(name.data);
    return 0;
  }
  T_INDEX_ENTRY_* entry = parser.index.Find(nullptr, name.data);
  if (entry == nullptr) {
    T_STR_SECT_NODE_* sect = New_Sect(name.data, strlen(name.data));
    if (sect == nullptr) {
      free(name.data);
      return -1;
    }
    *parser.sect_end = sect;
    parser.sect_end = &sect->next;
    entry = parser.index.Add(nullptr, sect->name);
    if (entry == nullptr) {
      free(name.data);
      return -1;
    }
    entry->sect = sect;
    entry->pair_end = &sect->pairs;
  }
  free(name.data);
  parser.current = entry->sect;
  return 0;
}

// One key line into the current section. The first occurrence of a key
// wins; later ones are dropped, as are lines that are no key line.
int Parse_Pair(T_PARSER_& parser, const char* begin, const char* end) {
  const char* eq = (const char*)memchr(begin, '=', (size_t)(end - begin));
  if (parser.current == nullptr || eq == nullptr) return 0;
  const char* key_begin = begin;
  const char* key_end = eq;
  Trim(key_begin, key_end);
  if (key_begin == key_end || *key_begin == '[') return 0;

  const char* value_begin = eq + 1;
  const char* value_end = end;
  Trim(value_begin, value_end);
  // Each value in a block of its own size: a file of many short values
  // costs little more memory than its text.
  size_t raw = (size_t)(value_end - value_begin);
  T_TEXT_ value = {(char*)malloc(raw + 1), 0, raw + 1, false};
  if (value.data == nullptr) return -1;
  if (raw > 0 && *value_begin == '"') {
    ptrdiff_t n = Unquote(value_begin, value_end, value.data);
    if (n < 0) {
      free(value.data);
      return 0;
    }
    value.len = (size_t)n;
  } else {
    memcpy(value.data, value_begin, raw);
    value.len = raw;
  }
  value.data[value.len] = '\0';
  char* key = Dup_Bytes(key_begin, (size_t)(key_end - key_begin));
  if (key == nullptr) {
    free(value.data);
    return -1;
  }
  // A key the layout cannot write back (a NUL cut it to nothing or to a
  // trailing blank, or it holds a carriage return) is garbage too: kept, it
  // would make every later write of this list fail.
  T_STR_SECT_NODE_* sect = parser.current;
  if (!Is_Key_Usable(key) || parser.index.Find(sect, key) != nullptr) {
    free(key);
    free(value.data);
    return 0;
  }
  T_STR_PAIR_NODE_* pair = (T_STR_PAIR_NODE_*)calloc(1, sizeof *pair);
  if (pair == nullptr || parser.index.Add(sect, key) == nullptr) {
    free(pair);
    free(key);
    free(value.data);
    return -1;
  }
  pair->key = key;
  pair->value = value.data;
  // Looked up after the key's entry is in: adding may move the entries.
  T_INDEX_ENTRY_* entry = parser.index.Find(nullptr, sect->name);
  *entry->pair_end = pair;
  entry->pair_end = &pair->next;
  return 0;
}

// Parses the whole text. A section named twice is one section; key lines
// before the first section and garbage lines are ignored.
int Parse(const char* text, size_t len, T_STR_SECT_NODE_** list) {
  *list = nullptr;
  T_PARSER_ parser;
  parser.sect_end = list;
  parser.current = nullptr;
  const char* end_of_text = text + len;
  for (const char* line = text; line < end_of_text;) {
    const char* nl = (const char*)memchr(line, '\n', (size_t)(end_of_text - line));
    const char* end = nl == nullptr ? end_of_text : nl;
    const char* next = nl == nullptr ? end_of_text : nl + 1;
    if (end > line && end[-1] == '\r') end--;
    const char* begin = line;
    Trim(begin, end);
    int rc = 0;
    if (begin < end && *begin == '[' && end[-1] == ']') {
      const char* name_begin = begin + 1;
      const char* name_end = end - 1;
      Trim(name_begin, name_end);
      rc = Parse_Header(parser, name_begin, name_end);
    } else {
      rc = Parse_Pair(parser, begin, end);
    }
    if (rc != 0) {
      Release_Sect_List(*list);
      *list = nullptr;
      return -1;
    }
    line = next;
  }
  return 0;
}

// The list as file text; false when it holds a name that the layout cannot
// carry or memory runs out.
bool Format(T_STR_SECT_NODE_* list, T_TEXT_& out) {
  Text_Add(out, "", 0);
  for (T_STR_SECT_NODE_* sect = list; sect != nullptr; sect = sect->next) {
    if (!Is_Sect_Usable(sect->name)) return false;
    Text_Add_Char(out, '[');
    Text_Add(out, sect->name);
    Text_Add(out, "]\n");
    for (T_STR_PAIR_NODE_* pair = sect->pairs; pair != nullptr; pair = pair->next) {
      if (!Is_Key_Usable(pair->key)) return false;
      Text_Add(out, pair->key);
      Text_Add_Char(out, '=');
      Add_Quoted_Value(out, pair->value == nullptr ? "" : pair->value);
      Text_Add_Char(out, '\n');
    }
  }
  return !out.failed;
}

// ---- The folder lock ---------------------------------------------------------
//
// The lock is flock on the folder that holds the settings file, taken for one
// write. Anyone who can open that folder can also hold its lock, so nobody
// waits for it without bound.

constexpr int SETTER_LOCK_WAIT_MS = 5000;

// Opens the folder that holds path, never through a link in its last step.
int Open_Folder_Of(const char* path) {
  const char* slash = strrchr(path, '/');
  T_LINE_ folder;
  if (slash == nullptr) {
    folder.Add(".");
  } else if (slash == path) {
    folder.Add("/");
  } else {
    folder.Add_Bytes(path, (size_t)(slash - path));
  }
  if (!folder.Ok()) return -1;
  return open(folder.Text(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// ---- Files -------------------------------------------------------------------
//
// A user's settings file is that user's alone, and the writers run with the
// right to act for any account. So nothing here goes through a link: the
// file is opened, examined, made and renamed relative to its folder, which
// is itself opened without following a link, and a settings file that is a
// link reads as unreadable and is never replaced.

constexpr int READ_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// The file's name in its folder: what follows the last "/".
const char* Base_Name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// 0 with the file's bytes; -2 when there is no file; -1 when it cannot be
// read, is no regular file (a FIFO would hang the reader) or is over the cap.
// The file is looked up by its base name in dir, its folder.
int Read_Whole_File(int dir, const char* path, T_TEXT_& out) {
  T_FD_ fd(openat(dir, Base_Name(path), READ_FLAGS));
  if (!fd.Ok()) return (errno == ENOENT || errno == ENOTDIR) ? -2 : -1;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > CONF_FILE_MAX) {
    return -1;
  }
  Text_Add(out, "", 0);
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The file may have grown since fstat; the cap holds for what is read.
    if (n < 0 || out.len + (size_t)n > CONF_FILE_MAX) return -1;
    if (n == 0) break;
    Text_Add(out, chunk, (size_t)n);
  }
  return out.failed ? -1 : 0;
}

// Reads and parses: 0 (list may be null for an empty file), -2 no file, -1
// failure.
int Load(int dir, const char* path, T_STR_SECT_NODE_** list) {
  *list = nullptr;
  T_TEXT_ text = {nullptr, 0, 0, false};
  int rc = Read_Whole_File(dir, path, text);
  if (rc == 0) rc = Parse(text.data, text.len, list);
  free(text.data);
  return rc;
}

// The same for a reader, which holds no folder open: the file's folder is
// opened first, as a writer's is, without following a link. A folder that
// is not there is no file.
int Load(const char* path, T_STR_SECT_NODE_** list) {
  *list = nullptr;
  T_FD_ dir(Open_Folder_Of(path));
  if (!dir.Ok()) return (errno == ENOENT || errno == ENOTDIR) ? -2 : -1;
  return Load(dir.Get(), path, list);
}

// Makes a new temporary file beside name in dir: never an existing file and
// never through a link. Its name goes to temp. The name need not be hard to
// guess, since O_EXCL refuses whatever is planted there; it only has to
// differ between writers, so a clash just means another try.
int Open_Temporary(int dir, const char* name, T_LINE_& temp) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".tmp.%ld.%u.%ld", (long)getpid(), ++counter, ts.tv_nsec);
    temp.Clear();
    temp.Add(name).Add(suffix);
    if (!temp.Ok()) return -1;
    int fd = openat(dir, temp.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// A copy that was never given the settings' name. One that will not go is
// a stray file beside them that no reader takes for settings; nobody can
// do more about it than say so.
void Remove_Copy(int dir, const char* copy) {
  if (unlinkat(dir, copy, 0) != 0 && errno != ENOENT) Log_Failure("cannot remove", copy);
}

// Writes text to a temporary file beside name in dir and renames it over
// name. A rewrite keeps the old file's owner and mode, whoever does it; a new
// file is 0600 and belongs to the folder's owner. When the owner cannot be
// given (an account without that right), nothing is written: a file taken
// from its owner at 0600 would lock the owner out of it.
int Replace_File(int dir, const char* name, const char* text, size_t len) {
  if (len > CONF_FILE_MAX || name[0] == '\0') return -1;
  struct stat owner;
  if (fstatat(dir, name, &owner, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(owner.st_mode)) return -1;
  } else if (errno != ENOENT || fstat(dir, &owner) != 0) {
    return -1;
  } else {
    owner.st_mode = 0600;
  }

  T_LINE_ temp;
  int fd = Open_Temporary(dir, name, temp);
  if (fd < 0) return -1;
  bool ok = Write_All(fd, text, len);
  struct stat made;
  ok = ok && fstat(fd, &made) == 0;
  if (ok && (made.st_uid != owner.st_uid || made.st_gid != owner.st_gid)) {
    ok = fchown(fd, owner.st_uid, owner.st_gid) == 0;
  }
  // After the chown, which clears the set-id bits.
  ok = ok && fchmod(fd, owner.st_mode & 07777) == 0;
  if (!ok) {
    close(fd);
    Remove_Copy(dir, temp.Text());
    return -1;
  }
  // Once renamed, the new settings are what every reader sees, so the write
  // counts as done even when the folder's sync fails: a caller that took it
  // for undone would put back or repeat a change that is already there.
  return Commit_Copy(dir, fd, temp.Text(), name) ? 0 : -1;
}

// The folder of one write, open for the whole of it, and its lock.
struct T_FOLDER_LOCK_ {
  int dir = -1;

  bool Take(const char* path) {
    dir = Open_Folder_Of(path);
    if (dir < 0) return false;
    if (Flock_Within(dir, SETTER_LOCK_WAIT_MS)) return true;
    close(dir);
    dir = -1;
    return false;
  }

  ~T_FOLDER_LOCK_() {
    if (dir >= 0) close(dir);
  }
};

int Write_Locked(const char* path, T_STR_SECT_NODE_* list) {
  if (path == nullptr) return -1;
  T_FOLDER_LOCK_ lock;
  if (!lock.Take(path)) return -1;
  T_TEXT_ text = {nullptr, 0, 0, false};
  int rc = Format(list, text) ? Replace_File(lock.dir, Base_Name(path), text.data, text.len) : -1;
  free(text.data);
  return rc;
}

// Read-modify-write of one key under the folder lock. A file that is there
// but cannot be read is left alone rather than replaced by one key.
int Set_Value(const char* path, const char* section, const char* key, const char* value) {
  if (path == nullptr || !Is_Sect_Usable(section) || !Is_Key_Usable(key) || value == nullptr) {
    return -1;
  }
  T_FOLDER_LOCK_ lock;
  if (!lock.Take(path)) return -1;
  T_STR_SECT_NODE_* list = nullptr;
  int rc = Load(lock.dir, path, &list);
  if (rc == -2) rc = 0;
  T_STR_SECT_NODE_* sect = rc == 0 ? Need_Sect(&list, section) : nullptr;
  if (sect == nullptr || Set_Pair_String_Value(&sect->pairs, key, value) != 0) rc = -1;
  T_TEXT_ text = {nullptr, 0, 0, false};
  if (rc == 0) {
    rc = Format(list, text) ? Replace_File(lock.dir, Base_Name(path), text.data, text.len) : -1;
  }
  free(text.data);
  Release_Sect_List(list);
  return rc;
}

// The value of key in section, or null. The list stays owned by the caller.
const char* Lookup(T_STR_SECT_NODE_* list, const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  T_STR_SECT_NODE_* sect = Find_Sect(list, section);
  T_STR_PAIR_NODE_* pair = sect == nullptr ? nullptr : Find_Pair(sect->pairs, key);
  return pair == nullptr ? nullptr : pair->value;
}

void Copy_Out(const char* value, char* buffer, const int* size) {
  if (buffer == nullptr || size == nullptr || *size <= 0) return;
  size_t cap = (size_t)*size - 1;
  size_t n = strnlen(value, cap);
  memcpy(buffer, value, n);
  buffer[n] = '\0';
}

// Reads one value from the file into a fresh copy; null when absent.
char* Read_Value(const char* path, const char* section, const char* key) {
  if (path == nullptr) return nullptr;
  T_STR_SECT_NODE_* list = nullptr;
  if (Load(path, &list) != 0) return nullptr;
  const char* value = Lookup(list, section, key);
  char* copy = value == nullptr ? nullptr : Dup(value);
  Release_Sect_List(list);
  return copy;
}

int Parse_Boolean(const char* text) {
  return strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 ||
         strcmp(text, "1") == 0;
}

int32_t Parse_Integer(const char* text) {
  long long v = strtoll(text, nullptr, 10);
  // Keep the low 32 bits, as a 32-bit reader of the decimal text would.
  return (int32_t)(uint32_t)(unsigned long long)v;
}

const char* Boolean_Text(int value) { return value != 0 ? "Yes" : "No"; }

}  // namespace

// ---- Settings by file path, section and key -------------------------------------

int Get_Conf_File_String_Value(const char* path, const char* section, const char* key,
                               char* buffer, int* size) {
  char* value = Read_Value(path, section, key);
  Copy_Out(value == nullptr ? "" : value, buffer, size);
  int rc = value == nullptr ? -1 : 0;
  free(value);
  return rc;
}

int Get_Conf_File_Boolean_Value(const char* path, const char* section, const char* key,
                                int* value) {
  char* text = Read_Value(path, section, key);
  if (value != nullptr) *value = text == nullptr ? 0 : Parse_Boolean(text);
  int rc = text == nullptr ? -1 : 0;
  free(text);
  return rc;
}

int Get_Conf_File_Integer_Value(const char* path, const char* section, const char* key,
                                int32_t* value) {
  char* text = Read_Value(path, section, key);
  if (value != nullptr) *value = text == nullptr ? 0 : Parse_Integer(text);
  int rc = text == nullptr ? -1 : 0;
  free(text);
  return rc;
}

int Set_Conf_File_String_Value(const char* path, const char* section, const char* key,
                               const char* value) {
  return Set_Value(path, section, key, value);
}

int Set_Conf_File_Boolean_Value(const char* path, const char* section, const char* key,
                                int value) {
  return Set_Value(path, section, key, Boolean_Text(value));
}

int Set_Conf_File_Integer_Value(const char* path, const char* section, const char* key,
                                int64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, value);
  return Set_Value(path, section, key, text);
}

// ---- Settings as node lists ---------------------------------------------------

int Create_Sect_Node(T_STR_SECT_NODE_** list, const char* name) {
  if (list == nullptr || !Is_Sect_Usable(name)) return -1;
  *list = New_Sect(name, strlen(name));
  return *list == nullptr ? -1 : 0;
}

int Set_Sect_String_Value(T_STR_SECT_NODE_* list, const char* section, const char* key,
                          const char* value) {
  if (list == nullptr || !Is_Sect_Usable(section)) return -1;
  T_STR_SECT_NODE_* sect = Need_Sect(&list, section);
  return sect == nullptr ? -1 : Set_Pair_String_Value(&sect->pairs, key, value);
}

int Set_Sect_Boolean_Value(T_STR_SECT_NODE_* list, const char* section, const char* key,
                           int value) {
  return Set_Sect_String_Value(list, section, key, Boolean_Text(value));
}

int Write_Conf_File(const char* path, T_STR_SECT_NODE_* list) {
  return Write_Locked(path, list);
}

int Update_Conf_File(const char* path, T_STR_SECT_NODE_* list) {
  return Write_Locked(path, list);
}

int Read_Conf_File(const char* path, T_STR_SECT_NODE_** list) {
  if (path == nullptr || list == nullptr) return -1;
  return Load(path, list) == 0 ? 0 : -1;
}

int Get_Pair_String_Value(T_STR_PAIR_NODE_* head, const char* key, char* buffer, int* size) {
  T_STR_PAIR_NODE_* pair = key == nullptr ? nullptr : Find_Pair(head, key);
  const char* value = pair == nullptr || pair->value == nullptr ? "" : pair->value;
  Copy_Out(value, buffer, size);
  return pair == nullptr ? -1 : 0;
}

int Set_Pair_String_Value(T_STR_PAIR_NODE_** head, const char* key, const char* value) {
  if (head == nullptr || !Is_Key_Usable(key) || value == nullptr) return -1;
  char* copy = Dup(value);
  if (copy == nullptr) return -1;
  T_STR_PAIR_NODE_* pair = Find_Pair(*head, key);
  if (pair != nullptr) {
    free(pair->value);
    pair->value = copy;
    return 0;
  }
  char* key_copy = Dup(key);
  if (key_copy == nullptr || Append_Pair(head, key_copy, copy) != 0) {
    free(key_copy);
    free(copy);
    return -1;
  }
  return 0;
}

int Set_Pair_Integer_Value(T_STR_PAIR_NODE_** head, const char* key, int64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, value);
  return Set_Pair_String_Value(head, key, text);
}

void Release_Sect_List(T_STR_SECT_NODE_* list) {
  while (list != nullptr) {
    T_STR_SECT_NODE_* next = list->next;
    Release_Pairs(list->pairs);
    free(list->name);
    free(list);
    list = next;
  }
}
