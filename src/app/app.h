// The program's modes: Pemble's protocol, or a diagnostic for a person at a terminal.
#pragma once

// Protocol mode: requests on standard input, frames on standard output until the
// end of input, "quit" or a closed output. Returns the exit code (0, or 2 when
// the ring cannot be allocated or the writer thread cannot start).
int run_protocol();

// The diagnostic modes, chosen by argv[1]: --version, --list, --probe [ms];
// anything else prints the usage. Returns the exit code (0, 1, 2 or 3).
int run_diagnostic(int argc, char** argv);
