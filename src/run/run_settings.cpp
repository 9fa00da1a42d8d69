/*
 * Defines the settings shared by the whole run and empties their texts before parsing.
 */
#include "run/run_settings.h"

RunSettings run_settings;

const char* const PROGRAM_TITLE = "KESTREL - unload Oracle tables to DOS files";

void init_host_variables() {
  run_settings.userid.length = 0;
  run_settings.userid.text[0] = '\0';
  run_settings.table_name[0] = '\0';
  run_settings.file_name[0] = '\0';
}
