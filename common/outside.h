// The outside programs in the app bin directory and the fixed words of the
// schedule, as the deliverables call them.
#ifndef VELLORA_COMMON_OUTSIDE_H
#define VELLORA_COMMON_OUTSIDE_H

// Program names; the full path is App_Bin_Dir() followed by the name.
constexpr char PROG_GRIVE[] = "grive";
constexpr char PROG_GRIVEWRAP[] = "grivewrap.sh";
constexpr char PROG_ADDCRON[] = "addcron.sh";
constexpr char PROG_DELCRON[] = "delcron.sh";
constexpr char PROG_ERRCHECK[] = "vellora-errcheck";
// The pass queue's helper: while a wrapper run waits for its turn, it is the
// run's process below the wrapper, stopped as an engine is.
constexpr char PROG_TURN[] = "vellora-turn";

// Engine options.
constexpr char GRIVE_OPT_STATUS[] = "--status";
constexpr char GRIVE_OPT_TOKEN[] = "--token";

// Every wrapper run is scheduled every five minutes, and every entry the
// system adds bears the tag by which it is found again.
constexpr char SCHEDULE_FIELD[] = "*/5 * * * *";
constexpr char SCHEDULE_TAG[] = "app@vellora";

// The mode flag words that a sync mode appends to the wrapper command, each
// with its leading blank. The mode is compared whole and case-sensitively;
// any other mode, the empty one included, appends nothing.
struct T_MODE_FLAGS_ {
  const char* mode;
  const char* words;
};
constexpr T_MODE_FLAGS_ MODE_FLAGS[] = {
    {"upload", " -U"},
    {"download", " -D"},
    {"sync", " -U -D"},
};

const char* Mode_Flag_Words(const char* mode);

struct T_LINE_;
// Appends the full path of one of the app's programs, quoted as one word (a
// sandbox root may hold blanks). A path that does not fit overflows the line.
T_LINE_& Add_Program(T_LINE_& line, const char* program);

#endif
