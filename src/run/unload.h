// The run driver: banner, command line, logon, unload, logoff.
#pragma once

// Checks the file name, creates the output file and writes the table to it.
void unload_table();

// The whole program; returns the exit status of a run that got to its end.
int kestrel_main(int argc, char** argv);
