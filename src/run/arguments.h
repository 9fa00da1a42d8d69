// The command line: argument=value words, or bare values taken by position.
#pragma once

// Fills run_settings from the arguments.  Returns 0 when the command line is
// acceptable; otherwise prints the messages and the usage text and returns 1,
// the exit status, leaving the ending of the process to the caller.
// Overwrites the password of a USERID argument in argv once it is copied.
int parse_arguments(int argc, char** argv);

void show_syntax();
