// The conversion's one routine.
#pragma once

void RunConversion();
