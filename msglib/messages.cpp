// placeholder: the message texts are written by the errors module's owner.
#include <cstdint>
extern "C" uint32_t placeholder_msglib() { return 0; }
