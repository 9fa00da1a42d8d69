// The three output formats.  Each runs the shared fetch loop with its own row
// body; finish_query picks one by the run's format.
#pragma once

void unload_comma();
void unload_fixed();
void unload_dbase();

// Removes trailing blanks (0x20 only) in place.
void trim_blanks(char* text);

// DD-MON-YY text to the 8-character dBASE date YYYYMMDD, or 8 blanks when it
// is no such date.  The result lives in an area of the calling thread until
// its next call.
const char* date_to_dbase(char* text);
