#include "conversion/arguments.h"
#include "conversion/diagnosis.h"
#include "conversion/run.h"
#include "conversion/state.h"
#include "runtime/rt.h"

int main(int argc, char** argv) {
  int answered;
  if (AnswerArguments(argc, argv, &Conversion.Notes.ignoredArguments, &answered)) return answered;
  const int status = RtMain("/proc/self/exe", RunConversion);
  // The console is closed by now: what the diagnosis says never mixes with
  // the screen or the transcript.
  DiagnoseRun();
  return status;
}
