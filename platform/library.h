// Loading a library by its file name and finding an entry point in it.
#pragma once

// Null when the library cannot be loaded. The name's bytes are used as they
// stand.
void* LibraryOpen(const char* path);
// Null when the library has no such entry point.
void* LibraryEntry(void* library, const char* name);
void LibraryClose(void* library);
