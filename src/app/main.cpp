// pemble-mic: captures the microphone for the Pemble dictation application.
//
// With no argument it speaks Pemble's protocol on standard input and output;
// with one, it is a small diagnostic tool for a person at a terminal.
#include "app/app.h"
#include "platform/wake_sem.h"

int main(int argc, char** argv) {
  if (!wake_sem_create()) return 2;  // as for any start-up resource the program cannot have
  if (argc < 2) return run_protocol();
  return run_diagnostic(argc, argv);
}
