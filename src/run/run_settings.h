// The run's settings, filled by the command line, the login prompts and
// unload_table, and read by everything after them.
#pragma once

#include <cstdint>

#include "run/thread_plan.h"

struct OutputFile;

enum UnloadFormat : uint8_t { COMMA = 1, FIXED = 2, DBASE = 3 };

inline constexpr int USERID_CAPACITY = 30;
inline constexpr int TABLE_NAME_CAPACITY = 31;
inline constexpr int FILE_NAME_CAPACITY = 128;

// A counted text as CONNECT takes it: the database reads length characters.
struct CountedUserid {
  uint16_t length = 0;
  char text[USERID_CAPACITY + 1] = {};
};

struct RunSettings {
  CountedUserid userid;
  char table_name[TABLE_NAME_CAPACITY + 1] = {};
  char file_name[FILE_NAME_CAPACITY + 1] = {};
  UnloadFormat format = COMMA;
  uint8_t write_header = 1;
  OutputFile* output_file = nullptr;
  // Decided once the run is logged on, before the rows are read.
  ThreadPlan threads;
};

extern RunSettings run_settings;

extern const char* const PROGRAM_TITLE;

// Empties the three texts; format and header flag keep their initial values.
void init_host_variables();
