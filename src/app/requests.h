// The request path of protocol mode: one line read, parsed and handed to the
// handler its command names. It sits above the other subsystems because it is
// where they meet: the protocol turns text into a request, the capture session
// and this file's own handlers act on it, the output carries the answers.
#pragma once

#include <cstdio>

struct Request;

// Reads one request line from in and handles it: parse, then dispatch or report.
// Before an answer it waits, if need be, until the answers fit the status queue;
// a close or quit that releases the device never waits. Returns false at end
// of input, on a read error, or after "quit". Main thread.
bool handle_next_line(FILE* in);

// Runs the handler that cmd names, after waiting for room when the command
// must. Returns false for "quit". Main thread.
bool dispatch(const Request& rq);
