// File channels: the channel table, the file objects, open and close.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/files.h"
#include "runtime/rt_types.h"

enum FileKind : uint32_t {
  FkDevice = 0,  // the predefined devices
  FkTextInput = 1,
  FkTextOutput = 2,
  FkTextAppend = 3,
  FkRecord = 4,
  FkBinaryInput = 6,
  FkBinaryOutput = 7,
  FkBinaryUpdate = 8,
};

struct OpenMode {
  uint32_t kind;  // FileKind
  uint32_t access;
  uint32_t creation;
  bool sequentialText;
  bool recordBuffer;
};
// By open mode code; code 0 opens as code 6 and has no row of its own.
extern const OpenMode OpenModeTable[kOpenModeCount];

// A text file's last byte, when it is this, is not part of the text.
constexpr uint8_t kEndOfText = 0x1A;
// Where the puts gathered so far are written: the location code of every
// flush, whichever operation starts it.
constexpr uint32_t kPutWrite = 0x1905;

constexpr uint32_t kReadAheadSize = 32768;
// Raw puts gather here and reach the file in large writes.
constexpr uint32_t kPutBufferSize = 65536;

// The sizes a channel's read-ahead and put buffer are made with. The
// program never changes them; a test sets small ones before it opens a
// channel, so that a small input crosses as many refills and flushes as a
// whole mesh does and the fused steps meet every buffer edge.
struct ChannelSizes {
  uint32_t readAhead = kReadAheadSize;
  uint32_t put = kPutBufferSize;
};

// One stretch [start, end) of the file's bytes.
struct ReadAhead {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t start;
  uint32_t end;
  // Where the line reader found CR, NUL and LF bytes in the 64 bytes of
  // the stretch from file offset marksAt on, one bit each (marksLength 0:
  // none kept). A refill forgets them. With them the end of the next line
  // is a shift away instead of a load and a compare after the last line's
  // end is known.
  uint64_t crMarks;
  uint64_t nulMarks;
  uint64_t lfMarks;
  uint32_t marksAt;
  uint32_t marksLength;
};

// Bytes put but not yet written; they belong at the channel's position.
struct PutBuffer {
  std::unique_ptr<uint8_t[]> bytes;  // made at the first put
  uint32_t capacity;                 // how many it was made with
  uint32_t fill;
  uint32_t room;  // what may still be added without passing 4 GiB
  // The statement of the put that began the buffered stretch: a write that
  // fails later (at the close, say) is that put's failure, and cites it.
  uint16_t line;
};

struct ChannelState {
  uint16_t openMode;
  uint32_t size;
  uint16_t lineWidth;
  uint16_t column;
  uint32_t position;
  std::unique_ptr<uint8_t[]> recordBuffer;
  uint16_t recordLength;
  ReadAhead readAhead;
  PutBuffer put;
};

struct FileObject {
  uint32_t kind;  // FileKind
  char name[260];
  FileHandle handle;
  std::unique_ptr<ChannelState> state;
};

constexpr int kChannelCount = 257;  // 0 console .. 255, 256 line printer
constexpr int kFileObjectCount = 271;
constexpr int kFirstDiskObject = 15;
constexpr int16_t kFreeChannel = -1;
constexpr int16_t kScreenObject = 1;

constexpr std::array<int16_t, kChannelCount> FreshChannelTable() {
  std::array<int16_t, kChannelCount> table{};
  for (auto& entry : table) entry = kFreeChannel;
  table[0] = kScreenObject;
  return table;
}

struct ChannelsState {
  ChannelSizes sizes;
  // FileObject number bound to each channel, or kFreeChannel.
  std::array<int16_t, kChannelCount> table = FreshChannelTable();
  // Disk files from kFirstDiskObject on; the devices below are constant.
  std::array<std::unique_ptr<FileObject>, kFileObjectCount> files;
  uint16_t printChannel;  // target of the print statement under way
  // The channel of the last buffered put and its buffer, while that channel
  // stays bound (0: none): the raster body's puts skip the table walk.
  uint16_t putChannel;
  PutBuffer* putBuffer;
  // The disk channel last tested or read, while it stays bound (0: none):
  // the line loop's end tests and reads skip the table walk the same way.
  // Its kind and state are kept beside it: a bound file never changes kind.
  uint16_t lineChannel;
  uint32_t lineKind;  // FkDevice while lineChannel is 0
  FileObject* lineFile;
  ChannelState* lineState;
};

// Names of FileObject slots 0 to 14.
extern const char* const DeviceNames[kFirstDiskObject];

// Closes channels 1 to 255 as RtClose with a count of 0 does (end of run).
void ChannelsCloseAll();
// Hands every buffered byte of every channel to the platform, so the files
// hold all that was put before anyone looks (error report, end of run).
void ChannelsFlush();
// Whether a disk file is open on a channel for writing: one that the end of
// the run would leave as far as it got.
bool ChannelsWriting();

// For the reading and writing operations: the FileObject number bound to
// channel (the low 16 bits of the argument), kFreeChannel when it is free.
int16_t ChannelObject(uint16_t channel);
// The disk file of a FileObject number; null for a device.
FileObject* DiskObject(int16_t object);

// Writes what the put buffer holds; a failure raises the translated error
// at location. False when the bytes did not all reach the file.
// The FileObject bound to a channel, after the range (ErBadChannelNumber)
// and free (ErChannelNotOpen) checks; kFreeChannel when one of them raised.
int16_t ChannelBound(int32_t channel, uint32_t rangeLocation, uint32_t freeLocation);
// A failed platform call of a channel operation, raised as its runtime
// error at location.
void ChannelRaiseTranslated(uint32_t location);

bool ChannelFlushPutBytes(FileObject* file, uint32_t location);
inline bool ChannelFlushPut(FileObject* file, uint32_t location) {
  return file->state->put.fill == 0 || ChannelFlushPutBytes(file, location);
}
// Writes n bytes at the channel's position and moves it, the size growing
// with it; a failure raises the translated error at location.
bool ChannelWrite(FileObject* file, const uint8_t* bytes, uint32_t n, uint32_t location);
// The ReadAhead bytes from offset on, no further than the channel's size:
// *available bytes at the result, 0 when the file holds none there. A failing
// platform read raises the translated error at location (null result).
const uint8_t* ChannelFetch(FileObject* file, uint32_t offset, uint32_t* available, uint32_t location);
