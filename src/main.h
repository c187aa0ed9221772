#pragma once
// The two halves of the program's entry: start-up (command line, startup
// files, consistency checks) in main.cpp, and the run driver that prepares
// and performs the retrievals.

#include <cstdio>

// Set by --append-output: the log file is opened for appending.
extern bool append_to_log;

// "Usage: kivo [OPTION]... [URL]..." on standard error or standard output.
void print_usage(bool to_stderr);

// Called first thing in main, before anything is parsed: starts the run's
// wall-clock measurement.
void run_driver_start();

// Runs the retrievals of the URLs given on the command line (the caller keeps
// ownership of the texts) and of the input file; returns the exit status.
int run_driver(int nurls, char **urls);

// The open output document of -O (null when none) and whether it is a
// regular file (only then is the file's time set).
extern FILE *output_stream;
extern bool output_stream_regular;

// Seconds rounded to "1d 2h 3m 4s" form, in a static buffer.
const char *secs_to_human_time(double interval);
