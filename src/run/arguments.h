// The command line: argument=value words, or bare values taken by position.
#pragma once

// Fills run_settings from the arguments.  Returns 0 when the command line is
// acceptable; otherwise prints the messages and the usage text and returns 1,
// the exit status, leaving the ending of the process to the caller.
// Once it is copied, the password of a USERID argument leaves argv: the
// bytes after it move up, argv's pointers with them, and zeros fill the end.
int parse_arguments(int argc, char** argv);

void show_syntax();
