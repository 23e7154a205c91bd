#include "conversion/run.h"
#include "runtime/rt.h"

int main() { return RtMain("/proc/self/exe", RunConversion); }
