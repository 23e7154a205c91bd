#include "platform/library.h"

#include <dlfcn.h>

#include "platform/os.h"

// Local binding: a library loaded for one lookup lends no symbols to anyone.
void* LibraryOpen(const char* path) { return Os.dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* LibraryEntry(void* library, const char* name) { return Os.dlsym(library, name); }

void LibraryClose(void* library) { Os.dlclose(library); }
