// File channels: open with its name analysis, close, and the channel
// plumbing the reading and writing operations share.
//
// Devices: a device name binds the channel to its FileObject and asks the
// platform nothing. Reading, testing, printing and putting on a device
// channel raise error 51; closing one only frees the channel.
#include "runtime/channels.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/os.h"
#include "runtime/rt.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/text_inline.h"

namespace {

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;
// Location code shared by every error of the name analysis and the disk open, whichever helper
// raises it.
constexpr uint32_t kOpenAnalysis = 0x2008;
constexpr int kMaxOptionText = 63;
constexpr int kDefaultRecordLength = 256;

constexpr int kKeyboardObject = 0;
constexpr int kLastPrinterObject = 9;

ChannelsState& Channels() { return Runtime.channels; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// In the Win32 convention a share mode of 0 refuses other opens of the file while this handle
// lives. RtOpen replaces ShDefault before this runs.
uint32_t ShareMode(uint16_t sharing) {
  switch (sharing) {
    case ShRead:
      return FILE_SHARE_READ;
    case ShWrite:
      return FILE_SHARE_WRITE;
    case ShReadWrite:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default:
      return 0;
  }
}

// Digits only, as a number from 1 to 2048; 0 otherwise.
int RecordLengthText(const char* text, size_t n) {
  if (n == 0) return 0;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(text[i])) return 0;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value never exceeds 20489 (2048 * 10 + 9) and a long run of
    // digits cannot overflow it. "0" also ends as 0 and so counts as refused.
    if (value > 2048) return 0;
  }
  return value;
}

// One open in progress. RtOpen fills it; OpenNamed and its helpers then edit name and recordLength
// in place, so the order of those steps matters.
struct OpenRequest {
  char name[261];  // NUL-terminated
  uint16_t code;   // OmDefault already taken as OmRecordUpdate
  uint16_t sharing;
  bool recordGiven;
  int32_t recordLength;
  bool optionsAllowed;
};

// The options "(...)" taken out of the name. False: malformed.
bool TakeOptions(OpenRequest* r, char* option, bool* hasOption) {
  *hasOption = false;
  option[0] = '\0';
  char* open = strchr(r->name, '(');
  // When options are not allowed, a parenthesis is an ordinary character and stays in the name.
  if (!r->optionsAllowed || !open) return true;
  char* close = strchr(open + 1, ')');
  if (!close) return false;
  size_t optionLength = static_cast<size_t>(close - open - 1);
  size_t before = static_cast<size_t>(open - r->name);
  size_t after = strlen(close + 1);
  if (before + after > kMaxFullPath || optionLength > kMaxOptionText) return false;
  memcpy(option, open + 1, optionLength);
  option[optionLength] = '\0';
  // The ranges overlap, hence memmove, and the extra byte carries the NUL. "DATA(128).DAT" has
  // before = 4 and after = 4: the option becomes "128" and the name "DATA.DAT".
  memmove(r->name + before, close + 1, after + 1);
  *hasOption = true;
  return true;
}

// The drive prefix before the first ":", if any. False: not a drive.
bool CheckDrive(char* name) {
  char* colon = strchr(name, ':');
  if (!colon) return true;
  size_t n = static_cast<size_t>(colon - name);
  if (n == 1 && IsLetter(name[0])) return true;
  // A prefix longer than one character must begin with a digit: ":X" and "AB:X" are refused here,
  // while "1X:Y" passes the next line untouched.
  if (n == 0 || !IsDigit(name[0])) return false;
  if (n != 1 && !IsDigit(name[1])) return true;  // kept as it stands
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(name[i])) return false;
    value = value * 10 + (name[i] - '0');
    if (value > 25) return false;
  }
  // A drive number becomes its letter and the rest closes up behind it: "2:FILE" turns into
  // "C:FILE", "12:FILE" into "M:FILE". The limit of 25 keeps the letter within Z.
  name[0] = static_cast<char>('A' + value);
  memmove(name + 1, colon, strlen(colon) + 1);
  return true;
}

// The device slot the name names, or -1.
int DeviceSlot(const char* name) {
  size_t n = strlen(name);
  // The first match wins, which matters because DeviceNames repeats names: "LPT1:" gives slot 3,
  // never 6. The whole name must match, so options have to be taken out beforehand.
  for (int slot = 0; slot < kFirstDiskObject; ++slot) {
    if (n == strlen(DeviceNames[slot]) && AsciiSameNoCase(name, DeviceNames[slot], n)) return slot;
  }
  return -1;
}

// Moves the channel past n bytes just written. The room of the put buffer is reckoned from the
// position where the buffer will be written, so it is renewed only while the buffer is empty. At
// position UINT32_MAX - 100 the room is 100, however large the capacity.
void Advance(ChannelState* cs, uint32_t n) {
  cs->position += n;
  cs->size = std::max(cs->size, cs->position);
  if (cs->put.fill == 0) {
    cs->put.room = cs->put.bytes ? std::min<uint32_t>(cs->put.capacity, UINT32_MAX - cs->position) : 0;
  }
}

// Builds the file object privately and puts it in its slot only as the last step, so a failure at
// any point leaves the table of files as it was. An error may be ignored and RtRaise return, which
// is why each raise is followed by its own return.
int16_t OpenDiskFile(OpenRequest* r, bool hasOption) {
  if (strpbrk(r->name, "?*")) {
    RtRaise(ErBadFileName, kOpenAnalysis);
    return kFreeChannel;
  }
  ChannelsState& c = Channels();
  int16_t object = kFreeChannel;
  for (int i = kFirstDiskObject; i < kFileObjectCount; ++i) {
    if (!c.files[i]) {
      object = static_cast<int16_t>(i);
      break;
    }
  }
  if (object == kFreeChannel) {
    RtRaise(ErTooManyFiles, kOpenAnalysis);
    return kFreeChannel;
  }
  const OpenMode& row = OpenModeTable[r->code];
  if (row.sequentialText && hasOption) {
    RtRaise(ErWrongFileKind, kOpenAnalysis);
    return kFreeChannel;
  }
  // The braces zero every field. With fill and room both 0, the first put finds no space and takes
  // the slow path, which makes the buffer.
  std::unique_ptr<FileObject> file(new (std::nothrow) FileObject{});
  if (file) file->state.reset(new (std::nothrow) ChannelState{});
  if (file && file->state && row.recordBuffer) {
    file->state->recordBuffer.reset(new (std::nothrow) uint8_t[r->recordLength]);
  }
  if (!file || !file->state || (row.recordBuffer && !file->state->recordBuffer)) {
    RtRaise(ErOutOfMemory, kOpenAnalysis);
    return kFreeChannel;
  }
  file->handle = kInvalidFile;
  ChannelState* cs = file->state.get();
  cs->openMode = r->code;
  cs->recordLength = static_cast<uint16_t>(r->recordLength);
  file->kind = row.kind;
  if (!FileFullPath(r->name, file->name)) {
    ChannelRaiseTranslated(kOpenAnalysis);
    return kFreeChannel;
  }
  // Everything made for this open goes again if a later step fails.
  struct HandleGuard {
    FileHandle h;
    ~HandleGuard() { FileClose(h); }
  } guard{FileCreate(file->name, row.access, ShareMode(r->sharing), row.creation)};
  // The error is translated while the handle is still open; the guard closes it only on return, so
  // that close cannot disturb the error being reported.
  if (guard.h == kInvalidFile || !FileSize(guard.h, &cs->size)) {
    ChannelRaiseTranslated(kOpenAnalysis);
    return kFreeChannel;
  }
  // Appending starts at the end, but over a closing kEndOfText byte. A file of 101 bytes ending in
  // that mark gets position and size 100: new text overwrites the mark, and CloseChannel writes a
  // fresh one after it.
  if (row.kind == FkTextAppend) {
    cs->position = cs->size;
    if (cs->size > 0) {
      uint8_t lastByte = 0;
      uint32_t got = 0;
      if (!FileReadAt(guard.h, cs->size - 1, &lastByte, 1, &got)) {
        ChannelRaiseTranslated(kOpenAnalysis);
        return kFreeChannel;
      }
      if (got == 1 && lastByte == kEndOfText) cs->position = --cs->size;
    }
  }
  // ChannelFetch reads into this buffer without testing for null, so an open without it has to
  // fail.
  cs->readAhead.bytes.reset(new (std::nothrow) uint8_t[Runtime.channels.sizes.readAhead]);
  if (!cs->readAhead.bytes) {
    RtRaise(ErOutOfMemory, kOpenAnalysis);
    return kFreeChannel;
  }
  // Ownership of the handle passes to the file object, whose handle CloseChannel closes. The guard
  // must give it up here, or it would close the file on return.
  file->handle = guard.h;
  guard.h = kInvalidFile;
  c.files[object] = std::move(file);
  return object;
}

// Name analysis, then the device binding or the disk open: the FileObject
// number, or kFreeChannel when an error was raised and ignored.
int16_t OpenNamed(OpenRequest* r) {
  // Holds unless an option in the name replaces it further down.
  if (!r->recordGiven) r->recordLength = kDefaultRecordLength;
  char option[kMaxOptionText + 1];
  bool hasOption = false;
  if (!TakeOptions(r, option, &hasOption)) {
    RtRaise(ErInvalidArgument, kOpenAnalysis);
    return kFreeChannel;
  }
  // Tested after the options are gone, since a name such as "(128)" is empty only then.
  if (r->name[0] == '\0') {
    RtRaise(ErBadFileName, kOpenAnalysis);
    return kFreeChannel;
  }
  int device = DeviceSlot(r->name);
  if (device >= 0) {
    // Slot 0 takes text input only, slots 1 to 9 text output only, and slots 10 to 14 any mode.
    bool takes = device == kKeyboardObject      ? r->code == OmTextInput
                 : device <= kLastPrinterObject ? r->code == OmTextOutput
                                                : true;
    if (!takes) {
      RtRaise(ErWrongFileKind, kOpenAnalysis);
      return kFreeChannel;
    }
    return static_cast<int16_t>(device);
  }
  if (!CheckDrive(r->name)) {
    RtRaise(ErInvalidArgument, kOpenAnalysis);
    return kFreeChannel;
  }
  if (hasOption) {
    // "()", "(0)", "(2049)" and "(12A)" all come back as 0 and are refused.
    int length = RecordLengthText(option, strlen(option));
    if (length == 0) {
      RtRaise(ErInvalidArgument, kOpenAnalysis);
      return kFreeChannel;
    }
    r->recordLength = length;
  }
  return OpenDiskFile(r, hasOption);
}

void CloseChannel(uint16_t channel) {
  ChannelsState& c = Channels();
  int16_t object = c.table[channel];
  if (object == kFreeChannel) return;
  // RtPut follows putBuffer with no check but the channel number, and the buffer lies inside the
  // state destroyed below. 0 is the value RtPut never matches.
  if (c.putChannel == channel) {
    c.putChannel = 0;
    c.putBuffer = nullptr;
  }
  if (c.lineChannel == channel) {
    c.lineChannel = 0;
    // Channel 0 equals a cleared lineChannel, so RtEof relies on this kind to keep it from
    // following the null lineState.
    c.lineKind = FkDevice;
    c.lineFile = nullptr;
    c.lineState = nullptr;
  }
  if (FileObject* file = DiskObject(object)) {
    // A failed flush raises; when that is ignored (end of run) the close
    // goes on, and the bytes that failed are not tried again.
    ChannelFlushPut(file, kPutWrite);
    ChannelState* cs = file->state.get();
    cs->readAhead.bytes.reset();
    // The mark goes right behind the last text byte, so it has to come after the flush and before
    // the handle is closed.
    if (file->kind == FkTextOutput || file->kind == FkTextAppend) {
      uint8_t end = kEndOfText;
      uint32_t put = 0;
      FileWriteAt(file->handle, cs->position, &end, 1, &put);
    }
    cs->recordBuffer.reset();
    FileClose(file->handle);
    // Destroys the object with its buffers and makes the slot available to the next open. Device
    // slots hold no object, so for them only the table entry changes.
    c.files[object].reset();
  }
  c.table[channel] = kFreeChannel;
}

}  // namespace

// Takes its error from what the last platform call left behind, so no other platform call may come
// between the failure and this one.
void ChannelRaiseTranslated(uint32_t location) { RtRaise(SystemErrorToRuntimeError(), location); }

int16_t ChannelBound(int32_t channel, uint32_t rangeLocation, uint32_t freeLocation) {
  // Only the low 16 bits count: 65537 means channel 1, while -1 becomes 65535 and is refused.
  uint16_t ch = static_cast<uint16_t>(channel);
  if (ch < 1 || ch > 255) {
    RtRaise(ErBadChannelNumber, rangeLocation);
    return kFreeChannel;
  }
  int16_t object = Runtime.channels.table[ch];
  if (object == kFreeChannel) RtRaise(ErChannelNotOpen, freeLocation);
  return object;
}

// Indexed directly by mode code, so the row order is fixed. Rows 2 and 11 both write text:
// CREATE_NEW fails if the file exists, CREATE_ALWAYS empties it.
const OpenMode OpenModeTable[kOpenModeCount] = {
    {FkRecord, kReadWrite, OPEN_ALWAYS, false, true},  // code 0 opens as 6
    {FkTextInput, GENERIC_READ, OPEN_EXISTING, true, false},
    {FkTextOutput, GENERIC_WRITE, CREATE_NEW, true, false},
    {FkTextAppend, kReadWrite, OPEN_ALWAYS, true, false},
    {FkRecord, GENERIC_READ, OPEN_EXISTING, false, true},
    {FkRecord, GENERIC_WRITE, OPEN_ALWAYS, false, true},
    {FkRecord, kReadWrite, OPEN_ALWAYS, false, true},
    {FkRecord, kReadWrite, OPEN_EXISTING, false, true},
    {FkBinaryInput, GENERIC_READ, OPEN_EXISTING, false, false},
    {FkBinaryOutput, GENERIC_WRITE, CREATE_NEW, false, false},
    {FkBinaryUpdate, kReadWrite, OPEN_ALWAYS, false, false},
    {FkTextOutput, GENERIC_WRITE, CREATE_ALWAYS, true, false},
};

// The position of a name is its slot number, and OpenNamed decides the allowed modes by slot
// range, so reordering would change what a device accepts.
const char* const DeviceNames[kFirstDiskObject] = {
    "KYBD:", "SCRN:", "LPT0:", "LPT1:", "LPT2:", "LPT3:", "LPT1:", "LPT2:",
    "LPT3:", "LPT3:", "COM0:", "COM1:", "COM2:", "COM3:", "COM4:",
};

int16_t ChannelObject(uint16_t channel) { return channel < kChannelCount ? Channels().table[channel] : kFreeChannel; }

// Null also for kFreeChannel, which lies below the first disk object, so callers need a single
// test.
FileObject* DiskObject(int16_t object) {
  return object >= kFirstDiskObject && object < kFileObjectCount ? Channels().files[object].get() : nullptr;
}

bool ChannelFlushPutBytes(FileObject* file, uint32_t location) {
  ChannelState* cs = file->state.get();
  PutBuffer& put = cs->put;
  uint32_t n = put.fill;
  // Cleared before the write: bytes that fail are not tried again, and Advance renews the room
  // only when fill is 0.
  put.fill = 0;
  uint32_t written = 0;
  bool ok = FileWriteAt(file->handle, cs->position, put.bytes.get(), n, &written);
  // A partial write still moves the position by the bytes that arrived, even when the call failed.
  Advance(cs, written);
  if (!ok) {
    // The failure may surface much later than the put, so the current line is set back to the
    // statement that began the stretch.
    Runtime.frame.currentLine = put.line;
    ChannelRaiseTranslated(location);
    return false;
  }
  return true;
}

bool ChannelWrite(FileObject* file, const uint8_t* bytes, uint32_t n, uint32_t location) {
  // Earlier puts must reach the file first, because they belong at the current position. This
  // happens even when n is 0.
  if (!ChannelFlushPut(file, kPutWrite)) return false;
  if (n == 0) return true;
  ChannelState* cs = file->state.get();
  // Position and size are 32 bits wide; a write that would pass UINT32_MAX is refused whole,
  // before any byte goes out.
  if (n > UINT32_MAX - cs->position) {
    FileFailTooLarge();
    ChannelRaiseTranslated(location);
    return false;
  }
  uint32_t written = 0;
  if (!FileWriteAt(file->handle, cs->position, bytes, n, &written)) {
    ChannelRaiseTranslated(location);
    return false;
  }
  Advance(cs, n);
  return true;
}

const uint8_t* ChannelFetch(FileObject* file, uint32_t offset, uint32_t* available, uint32_t location) {
  ChannelState* cs = file->state.get();
  ReadAhead& ra = cs->readAhead;
  *available = 0;
  // Past the end the result is the buffer with 0 available, so a null result is left to mean a
  // failed read.
  if (offset >= cs->size) return ra.bytes.get();
  if (offset < ra.start || offset >= ra.end) {
    // Limited so that offset + got below cannot wrap around 32 bits.
    uint32_t want = std::min<uint32_t>(Runtime.channels.sizes.readAhead, UINT32_MAX - offset);
    uint32_t got = 0;
    // The stretch is emptied before the read, so after a failure no old bytes pass for those at
    // the new offset.
    ra.start = ra.end = offset;
    ra.marksLength = 0;
    if (!FileReadAt(file->handle, offset, ra.bytes.get(), want, &got)) {
      ChannelRaiseTranslated(location);
      return nullptr;
    }
    ra.end = offset + got;
  }
  // The count may be less than the caller needs: with a stretch of 0 to 32768, offset 32000 gives
  // 768 bytes, and the next call at 32768 refills.
  uint32_t end = std::min(ra.end, cs->size);
  if (offset < end) *available = end - offset;
  return ra.bytes.get() + (offset - ra.start);
}

void RtOpen(uint16_t mode, uint16_t sharing, int32_t channel, int32_t recordFlag, int32_t recordLength) {
  OpenRequest r{};
  TextValue t;
  // Popped before any check, so the name leaves the text stack whichever error follows.
  TextPop(&t);
  if (t.length > 260) {
    TextRelease(&t);
    RtRaise(ErBadFileName, 0x2001);
    return;
  }
  if (t.length) memcpy(r.name, t.bytes, t.length);
  r.name[t.length] = '\0';
  TextRelease(&t);

  uint16_t ch = static_cast<uint16_t>(channel);
  if (ch < 1 || ch > 255) {
    RtRaise(ErBadChannelNumber, 0x2002);
    return;
  }
  if (Channels().table[ch] != kFreeChannel) {
    RtRaise(ErChannelOpen, 0x2003);
    return;
  }
  // Guards the unchecked lookup in OpenModeTable.
  if (mode >= kOpenModeCount) {
    RtRaise(ErWrongFileKind, 0x2007);
    return;
  }
  r.code = mode;
  r.sharing = sharing;
  // Settles the sharing for each mode. No case leaves ShDefault behind, and the text output modes
  // refuse a request to let others write.
  switch (mode) {
    case OmDefault:
      if (sharing != ShDefault) {
        RtRaise(ErWrongFileKind, 0x2004);
        return;
      }
      r.code = OmRecordUpdate;
      r.sharing = ShReadWrite;
      break;
    case OmTextInput:
      if (sharing == ShWrite) {
        RtRaise(ErWrongFileKind, 0x2005);
        return;
      }
      if (sharing == ShDefault) r.sharing = ShReadWrite;
      break;
    case OmTextOutput:
    case OmTextAppend:
    case OmTextReplace:
      if (sharing == ShWrite || sharing == ShReadWrite) {
        RtRaise(ErWrongFileKind, 0x2006);
        return;
      }
      if (sharing == ShDefault) r.sharing = ShRead;
      break;
    case OmRecordExisting:
      r.sharing = ShReadWrite;
      break;
    default:
      if (sharing == ShDefault) r.sharing = ShReadWrite;
      break;
  }
  r.recordGiven = recordFlag != 0;
  r.recordLength = recordLength;
  // Tests r.code rather than mode, so the default mode, already turned into OmRecordUpdate, may
  // carry a record length too.
  bool recordCode = r.code >= OmRecordInput && r.code <= OmRecordExisting;
  if (r.recordGiven) {
    if (!recordCode) {
      RtRaise(ErWrongFileKind, 0x2009);
      return;
    }
    if (recordLength < 1 || recordLength > 2048) {
      RtRaise(ErInvalidArgument, 0x200A);
      return;
    }
  }
  static const char* const kOptionDevices[] = {"LPT1:", "LPT2:", "LPT3:", "COM0:", "COM1:", "COM2:", "COM3:", "COM4:"};
  for (const char* device : kOptionDevices) {
    // Only the first five characters are compared, because the options still follow the device
    // name at this point.
    if (strlen(r.name) >= 5 && AsciiSameNoCase(r.name, device, 5)) r.optionsAllowed = true;
  }
  // A record length given by the statement rules out one in the name; parentheses in a file name
  // are then kept.
  if (recordCode && !r.recordGiven) r.optionsAllowed = true;

  // Whatever another channel still holds for the same file is in it first.
  ChannelsFlush();
  int16_t object = OpenNamed(&r);
  if (object == kFreeChannel) return;
  // Bound only after everything succeeded, so a failed open leaves the channel free.
  Channels().table[ch] = object;
}

// list[0] is the count and the channel numbers follow it; 0 closes all, a negative count does
// nothing.
void RtClose(const int32_t* list) {
  int32_t count = list[0];
  if (count < 0) return;
  if (count == 0) {
    ChannelsCloseAll();
    return;
  }
  for (int32_t i = 1; i <= count; ++i) {
    // The full 32 bits are tested here, unlike in ChannelBound, so 65537 is refused. A bad number
    // ends the loop: {3, 1, 300, 2} closes 1, raises, and leaves 2 open.
    uint32_t channel = static_cast<uint32_t>(list[i]);
    if (channel < 1 || channel > 255) {
      RtRaise(ErBadChannelNumber, 0x1E01);
      return;
    }
    CloseChannel(static_cast<uint16_t>(channel));
  }
}

void ChannelsCloseAll() {
  // Free channels return at once from CloseChannel, so repeating this does no harm.
  for (uint16_t channel = 1; channel <= 255; ++channel) CloseChannel(channel);
}

bool ChannelsWriting() {
  const ChannelsState& c = Channels();
  for (int i = kFirstDiskObject; i < kFileObjectCount; ++i) {
    if (!c.files[i]) continue;
    const uint32_t kind = c.files[i]->kind;
    if (kind != FkTextInput && kind != FkBinaryInput) return true;
  }
  return false;
}

void ChannelsFlush() {
  ChannelsState& c = Channels();
  for (int i = kFirstDiskObject; i < kFileObjectCount; ++i) {
    // Goes by file slot, not channel. If a failed flush is ignored, the loop still reaches the
    // remaining files.
    if (c.files[i]) ChannelFlushPut(c.files[i].get(), kPutWrite);
  }
}
