// Disk files: the kernel's file calls as the runtime knows them (full path,
// create or open with a creation rule, size, positioned read and write,
// close). A failing call returns false or kInvalidFile and leaves the system
// code of the failure in OsLastError for SystemErrorToRuntimeError.
#pragma once

#include <cstdint>

using FileHandle = int;
constexpr FileHandle kInvalidFile = -1;

// Access, share and creation values as the kernel takes them.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 0x1u;
constexpr uint32_t FILE_SHARE_WRITE = 0x2u;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;

// Longest full path, without its NUL.
constexpr uint32_t kMaxFullPath = 259;

// The name joined to the current directory, "." and ".." folded by their
// text alone; out holds kMaxFullPath + 1 bytes. A longer result fails with
// system code 111.
bool FileFullPath(const char* name, char* out);

// Opens or creates the file. Share modes are kept by the caller and not
// enforced here. A directory is refused as access denied.
FileHandle FileCreate(const char* path, uint32_t access, uint32_t share, uint32_t creation);

// The file's length (the file pointer moved to its end). A channel counts
// bytes in 32 bits, so a file of 4 GiB or more fails as too large.
bool FileSize(FileHandle file, uint32_t* size);
// Sets the system code of a file that would grow past 4 GiB.
void FileFailTooLarge();

// Up to n bytes from offset; *got < n only at the end of the file.
bool FileReadAt(FileHandle file, uint64_t offset, void* buffer, uint32_t n, uint32_t* got);

// All n bytes at offset; on a failure *put tells how many reached the file.
bool FileWriteAt(FileHandle file, uint64_t offset, const void* bytes, uint32_t n, uint32_t* put);

void FileClose(FileHandle file);
