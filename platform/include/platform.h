// The appliance platform's operations that the deliverables call. They live
// in the platform libraries libcgi, libgeneral, libservice and libquessel;
// the request agent is declared in cgi_agent.h.
//
// Results: the file and folder tests answer 1 when the thing is there and -2
// when nothing is there; other operations answer 0 for success and a
// negative value for failure.
#ifndef VELLORA_PLATFORM_PLATFORM_H
#define VELLORA_PLATFORM_PLATFORM_H

#include <stdint.h>

// ---- JSON builder (libcgi) ----------------------------------------------
// An object whose members keep the order in which they were added. The text
// is valid JSON for every byte string given as a key or value.
struct T_JSON_;
T_JSON_* Json_Dict_Init();
void Json_Dict_Add_Bool(T_JSON_* json, const char* key, int value);
void Json_Dict_Add_Int(T_JSON_* json, const char* key, int32_t value);
void Json_Dict_Add_Str(T_JSON_* json, const char* key, const char* value);
// The whole object as text, valid until Json_Free.
const char* Json_To_String(T_JSON_* json);
void Json_Free(T_JSON_* json);

// ---- Settings files (libgeneral) ----------------------------------------
// A settings file holds [section] lines and key="value" lines. Booleans are
// stored as "Yes" and "No", integers as signed decimal text. Every write
// replaces the file atomically under an exclusive lock on its folder. A
// rewrite keeps the old file's owner and mode; a new file is 0600 and belongs
// to the folder's owner; a writer that cannot give the file that owner
// writes nothing. A settings file that is a link, no regular file, or over
// 256 KiB reads as unreadable (getters give their defaults, Read_Conf_File
// fails) and is never replaced by a setter; no writer makes a file over
// that size or writes through a link.

// Getters set their output also when the file, section or key is missing:
// the empty text, false or 0. They answer 0 when the key was found.
// *size is the buffer's capacity in bytes and is left unchanged.
int Get_Conf_File_String_Value(const char* path, const char* section, const char* key,
                               char* buffer, int* size);
int Get_Conf_File_Boolean_Value(const char* path, const char* section, const char* key,
                                int* value);
int Get_Conf_File_Integer_Value(const char* path, const char* section, const char* key,
                                int32_t* value);
// Setters add a missing file, section or key. 0 on success. A setter or
// writer waits for the folder's lock about 5 seconds at most and then
// fails, leaving the file as it was.
int Set_Conf_File_String_Value(const char* path, const char* section, const char* key,
                               const char* value);
int Set_Conf_File_Boolean_Value(const char* path, const char* section, const char* key,
                                int value);
int Set_Conf_File_Integer_Value(const char* path, const char* section, const char* key,
                                int64_t value);

struct T_STR_PAIR_NODE_ {
  char* key;
  char* value;
  T_STR_PAIR_NODE_* next;
};
struct T_STR_SECT_NODE_ {
  char* name;
  T_STR_PAIR_NODE_* pairs;
  T_STR_SECT_NODE_* next;
};

// Stores in *list a new list of one empty section; *list is not read.
int Create_Sect_Node(T_STR_SECT_NODE_** list, const char* name);
int Set_Sect_Boolean_Value(T_STR_SECT_NODE_* list, const char* section, const char* key,
                           int value);
int Set_Sect_String_Value(T_STR_SECT_NODE_* list, const char* section, const char* key,
                          const char* value);
// Creates (or replaces) the file with the list's content.
int Write_Conf_File(const char* path, T_STR_SECT_NODE_* list);
// *list must be null; negative on failure (no file, a folder, unreadable),
// else 0 and the sections in file order. A file without any section gives 0
// and a null list.
int Read_Conf_File(const char* path, T_STR_SECT_NODE_** list);
// 0 when the key is present; otherwise non-zero and the empty text.
int Get_Pair_String_Value(T_STR_PAIR_NODE_* head, const char* key, char* buffer, int* size);
int Set_Pair_String_Value(T_STR_PAIR_NODE_** head, const char* key, const char* value);
int Set_Pair_Integer_Value(T_STR_PAIR_NODE_** head, const char* key, int64_t value);
// Replaces the file's content with the list.
int Update_Conf_File(const char* path, T_STR_SECT_NODE_* list);
void Release_Sect_List(T_STR_SECT_NODE_* list);

// ---- Files, folders and space (libgeneral, libservice) ------------------
// 1: a folder / regular file is there; -2: nothing is there; -1: something
// else is there; -3: the path cannot be examined.
int Is_Folder(const char* path);
int Is_Regular_File(const char* path);
// Negative on failure; otherwise *exists is non-zero when the folder exists.
int Check_Folder(const char* path, int* exists);
// Non-zero when a regular file is there, 0 when not.
int Check_File(const char* path);
// Maps the share path /<share>/<sub...> to /volume1/<share>/<sub...> when the
// share exists. A path without a leading "/", with a "." or ".." component,
// or naming no share does not resolve (non-zero; *phy_path is then left as
// it was). The text stays valid until the process ends; callers never
// release it.
int Get_Phy_Path(const char* share_path, char** phy_path);
// The file is gone afterwards; a missing file is no failure.
int Remove_File(const char* path);
// The file's size, 0 when it is missing.
int Get_File_Size(const char* path, int64_t* size);
// The bytes still free for the named share (its name alone); 0 when that
// cannot be found out.
int Get_Share_Avail_Size(const char* share, int64_t* size);

// ---- Command runner (libservice) ----------------------------------------
// Fills the template as printf does, runs the line with /bin/sh -c, waits
// for it and stores its exit status (128 + signal for a killed command).
// 0 when the line was run; negative when it cannot be (also when it would
// be longer than 4095 characters). The command's standard output and error
// go to /dev/null. A caller with a finished line passes "%s" and the line.
int Execute_Command(int& status, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
