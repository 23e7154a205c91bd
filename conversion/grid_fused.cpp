#include "conversion/grid_fused.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "conversion/encoding.h"
#include "conversion/loops.h"
#include "conversion/state.h"
#include "conversion/statement.h"
#include "conversion/statements.h"
#include "runtime/rt.h"
#include "runtime/rt_inline.h"

namespace {

// The statements of one cell of the fill, and of a row around its cells.
constexpr StatementPath kFillCell = PathOf(kFillCellLoop, 0);
constexpr uint32_t kFillCellStatements = kFillCell.count;
constexpr uint32_t kFillRowStatements = std::size(kFillRowLoop);

// The grid's storage for cells J on of row I, or null when RtElem would not
// take every one of count cells there its usual way.
float* RowCells(uint32_t count, uint32_t* stride) {
  ElementRequest r{EtSingle,     2, SingleElementSize, &Conversion.ElevationGrid, &Conversion.ElevationGridShape,
                   {Conversion.I, Conversion.J}};
  return static_cast<float*>(RtElemRun(&r, count, stride));
}

// The cells of the row left, as the loop's bound and counter give them.
uint32_t CellsLeft() { return Conversion.J <= GridColumns ? static_cast<uint32_t>(GridColumns - Conversion.J + 1) : 0; }

// The code of encodings 2 and 3 for a cell that is not no-data: the plain
// statements' steps, the same x87 operations in the same order. A grid
// cell is a finite single, so no step can reach an infinity or a NaN and
// every real check after them would pass without looking at anything: they
// are left out. False when the code would not fit 16 bits (error 6, left to
// the plain statements).
bool CellCode(float cell, bool tenths, int16_t* code) {
  long double halfUp;
  if (tenths) {
    const long double scaled = RtSeal(static_cast<long double>(cell) * EncodingUnitsPerMetre(Encoding::kDecimetres));
    halfUp = RtSeal(scaled + 0.5L);
  } else {
    halfUp = RtSeal(static_cast<long double>(cell) + 0.5L);
  }
  const long double whole = RtSeal(RtInt(halfUp));
  if (!(whole >= -32768.0L && whole <= 32767.0L)) return false;
  *code = RtToInt16(whole);
  return true;
}

}  // namespace

uint32_t FillCellsFused() {
  uint32_t cells = RtPollRoom() / kFillCellStatements;
  const uint32_t left = CellsLeft();
  if (cells > left) cells = left;
  uint32_t stride;
  float* cell = cells ? RowCells(cells, &stride) : nullptr;
  if (!cell) return 0;
  if (!RtPollTake(cells * kFillCellStatements)) return 0;
  const auto noData = static_cast<float>(NoDataValue);
  for (uint32_t k = 0; k < cells; ++k) cell[size_t{k} * stride] = noData;
  Conversion.J = static_cast<int16_t>(Conversion.J + cells);
  RtSetLine(kFillCell.Last());
  return cells;
}

bool FillRowsFused() {
  if (Conversion.J != 1 || Conversion.I < 1 || Conversion.I > GridRows || !RtPollWalkOpen()) return false;
  const auto rows = static_cast<uint32_t>(GridRows - Conversion.I + 1);
  uint32_t stride, lastStride;
  float* first = RowCells(GridColumns, &stride);
  const int16_t row = Conversion.I;
  Conversion.I = GridRows;
  const float* last = RowCells(GridColumns, &lastStride);
  Conversion.I = row;
  if (!first || !last) return false;
  const auto noData = static_cast<float>(NoDataValue);
  for (uint32_t j = 0; j < static_cast<uint32_t>(GridColumns); ++j) std::fill_n(first + size_t{j} * stride, rows, noData);
  // Each row: its cells' loop, its cells, the row's step; the first row's
  // cells' loop has run.
  constexpr uint64_t kRow = uint64_t{kFillCellStatements} * GridColumns + kFillRowStatements;
  RtPollWalkTake(kRow * rows - 1);
  Conversion.J = GridColumns + 1;
  Conversion.I = GridRows + 1;
  RtSetLine(kFillRowLoop[kFillRowStatements - 1]);
  return true;
}

namespace {

// The statements of one raster cell in order, and where its effects fall:
// the code is stored before statement codeBefore, the put made before
// statement putBefore; the counter steps after the last statement.
struct CellSteps {
  StatementPath path;
  uint8_t codeBefore;  // kNoCode: none
  uint8_t putBefore;
};
constexpr uint8_t kNoCode = 0xFF;

// The statements that store the cell's code, and those that put the cell.
constexpr Line kCodeLines[] = {LnTenthsNoData, LnTenthsCode, LnMetresNoData, LnMetresCode};
constexpr Line kPutLines[] = {LnFloatPut, LnTenthsPut, LnMetresPut};
constexpr bool IsOneOf(Line line, const auto& lines) {
  for (Line l : lines)
    if (l == line) return true;
  return false;
}

// A cell's steps on the path that takes the branches taken: each effect
// falls before the statement after the one that makes it.
constexpr CellSteps Steps(uint8_t taken) {
  CellSteps c{PathOf(kBodyCellLoop, taken), kNoCode, kNoCode};
  for (uint32_t k = 0; k + 1 < c.path.count; ++k) {
    if (IsOneOf(c.path.lines[k], kCodeLines)) c.codeBefore = static_cast<uint8_t>(k + 1);
    if (IsOneOf(c.path.lines[k], kPutLines)) c.putBefore = static_cast<uint8_t>(k + 1);
  }
  return c;
}

constexpr CellSteps kRealCell = Steps(kFloatCell);
constexpr CellSteps kTenthsNoData = Steps(kTenthsCell | kNoDataCell);
constexpr CellSteps kTenthsCode = Steps(kTenthsCell | kCodedCell);
constexpr CellSteps kMetresNoData = Steps(kMetresCell | kNoDataCell);
constexpr CellSteps kMetresCode = Steps(kMetresCell | kCodedCell);
constexpr Line kLastCellStatement = kRealCell.path.Last();  // every cell's last
// The statements between two rows' cells: the row's step and the next
// row's cells' loop.
constexpr uint32_t kBodyRowStatements = std::size(kBodyRowLoop);

// Every cell puts, and ends on the same statement; the integer ones store
// their code first, the real one none.
constexpr bool Puts(const CellSteps& c, bool coded) {
  return c.putBefore != kNoCode && (coded ? c.codeBefore < c.putBefore : c.codeBefore == kNoCode) &&
         c.path.Last() == kLastCellStatement;
}
static_assert(Puts(kRealCell, false) && Puts(kTenthsNoData, true) && Puts(kTenthsCode, true));
static_assert(Puts(kMetresNoData, true) && Puts(kMetresCode, true));
static_assert(kTenthsCode.path.Holds({LnTenthsElse, LnTenthsCode}) && !kTenthsCode.path.Holds(LnTenthsNoData));
static_assert(kMetresNoData.path.Holds(LnMetresNoData) && !kMetresNoData.path.Holds(LnMetresCode));

struct CellEffects {
  int16_t code;
  const void* bytes;
  uint32_t size;
  RtPutSpan* span;
  bool coded = false;
  bool put_ = false;

  // Every effect that comes before statement k.
  void Before(const CellSteps& c, uint32_t k) {
    if (!coded && c.codeBefore != kNoCode && k >= c.codeBefore) {
      Conversion.CellCode = code;
      coded = true;
    }
    if (!put_ && k >= c.putBefore) {
      RtPutSpanPut(span, bytes, size);
      put_ = true;
    }
  }
};

// One cell. Its polls go in as few steps as the gate allows; at a poll that
// reaches FramePoll the quiet half looks first, and only a poll with work
// (a pump, an interruption, the end of the run) finds the cell as far as
// the plain statements had got and the statement before it current.
bool RasterCell(const CellSteps& c, CellEffects& e, uint32_t next) {
  bool busy = false;
  while (next < c.path.count) {
    const uint32_t left = c.path.count - next;
    const uint32_t taken = RtPollTakeUpTo(left);
    if (taken == left) break;
    const uint32_t k = next + taken;  // its poll goes the long way
    const uint16_t at = k > 0 ? static_cast<uint16_t>(c.path.lines[k - 1]) : RtCurrentLine();
    if (RtPollSettle(at, [&]() __attribute__((always_inline)) { e.Before(c, k); })) [[unlikely]]
      busy = true;
    next = k + 1;
  }
  e.Before(c, c.path.count);
  Conversion.J = static_cast<int16_t>(Conversion.J + 1);
  RtSetLine(c.path.Last());
  return busy;
}

// The code of encodings 2 and 3 for a cell that is not no-data, by the
// reference rule (conversion/encoding.h), which is exact and so the plain
// statements' own. False, having raised no flag, for a cell that could
// fail: not finite, or a code past 16 bits.
[[gnu::always_inline]] inline bool ExactCode(float cell, Encoding encoding, int16_t* code) {
  const std::optional<int16_t> c = SixteenBitCode(cell, encoding);
  if (c) *code = *c;
  return c.has_value();
}

// Rows at most in one band of the writer: 16 cells of a column are 64
// bytes of the grid.
constexpr uint32_t kBandRows = 16;
// The cells of a column the writer compares with no-data at once.
constexpr uint32_t kQuad = 4;

// The writer's cells in a walk of their statements: a band of whole rows
// from the start of row I, as many as the put buffer has room for, read
// column by column in the grid's memory order and put row by row; or the
// rest of row I, as far as the room goes. The codes go straight into the
// reserved bytes; the band ends before the first cell that could fail,
// which the plain statements then take. Gives the cells done.
uint32_t RasterWalk(Encoding encoding) {
  const uint32_t bytes = EncodingCellBytes(encoding);
  RtPutSpan span = RtPutReserve(OutputChannel, UINT32_MAX);
  const uint32_t room = span.room / bytes;
  const int16_t row0 = Conversion.I;
  const int16_t column0 = Conversion.J;
  uint32_t rows = 1;
  uint32_t width = std::min(room, CellsLeft());
  if (column0 == 1 && room >= static_cast<uint32_t>(GridColumns) && row0 >= 1 && row0 <= GridRows) {
    rows = std::min({room / GridColumns, static_cast<uint32_t>(GridRows - row0 + 1), kBandRows});
    width = GridColumns;
  }
  if (width == 0) return 0;
  uint32_t stride, lastStride;
  const float* cells = RowCells(width, &stride);
  Conversion.I = static_cast<int16_t>(row0 + rows - 1);
  const float* lastRow = RowCells(width, &lastStride);
  Conversion.I = row0;
  if (!cells || !lastRow) return 0;

  const bool floats = encoding == Encoding::kFloatMetres;
  const bool tenths = encoding == Encoding::kDecimetres;
  const auto noData = static_cast<float>(NoDataValue);
  uint8_t* out = RtPutSpanBytes(&span);
  const uint32_t total = rows * width;
  uint32_t failAt = total;  // the first cell, row by row, that could fail
  uint32_t noDataCells = 0;
  if (floats) {
    // A single is put as it is: no cell can fail.
    for (uint32_t j = 0; j < width; ++j) {
      const float* column = cells + size_t{j} * stride;
      for (uint32_t r = 0; r < rows; ++r) std::memcpy(out + (size_t{r} * width + j) * 4, column + r, 4);
    }
  } else {
    constexpr int16_t kNoDataCode = NoDataValue;
    const double scale = EncodingUnitsPerMetre(encoding);
    const size_t rowBytes = size_t{width} * 2;
    for (uint32_t j = 0; j < width; ++j) {
      const float* column = cells + size_t{j} * stride;
      uint8_t* const first = out + size_t{j} * 2;
      // The rows of this column before the first cell that could fail.
      const uint32_t limit = failAt == total ? rows : failAt <= j ? 0 : std::min(rows, (failAt - j - 1) / width + 1);
      for (uint32_t r = 0; r < limit;) {
        uint8_t* const put = first + r * rowBytes;
        // Four rows at once: no-data, the commonest cells of a mesh with few
        // tiles, or codes by the same exact arithmetic as ExactCode's.
        if (r + kQuad <= limit) {
          if (RtFourSinglesAre(column + r, noData)) {
            std::memcpy(put, &kNoDataCode, 2);
            std::memcpy(put + rowBytes, &kNoDataCode, 2);
            std::memcpy(put + 2 * rowBytes, &kNoDataCode, 2);
            std::memcpy(put + 3 * rowBytes, &kNoDataCode, 2);
            noDataCells += kQuad;
            r += kQuad;
            continue;
          }
          int16_t codes[kQuad];
          uint32_t none;
          if (RtFourCodes(column + r, scale, noData, kNoDataCode, codes, &none)) {
            std::memcpy(put, &codes[0], 2);
            std::memcpy(put + rowBytes, &codes[1], 2);
            std::memcpy(put + 2 * rowBytes, &codes[2], 2);
            std::memcpy(put + 3 * rowBytes, &codes[3], 2);
            noDataCells += none;
            r += kQuad;
            continue;
          }
        }
        const float value = column[r];
        int16_t code = NoDataValue;
        if (value == noData) {
          ++noDataCells;
        } else if (!ExactCode(value, encoding, &code)) {
          failAt = r * width + j;
          break;
        }
        std::memcpy(put, &code, 2);
        ++r;
      }
    }
  }
  const uint32_t done = failAt;
  if (done == 0) return 0;
  if (!floats && done < total) {
    // Cells past the one that fails were counted too: count again, only
    // those before it.
    noDataCells = 0;
    for (uint32_t at = 0; at < done; ++at)
      noDataCells += cells[size_t{at % width} * stride + at / width] == noData;
  }
  RtPutSpanTake(&span, done * bytes);
  if (!floats) std::memcpy(&Conversion.CellCode, out + size_t{done - 1} * 2, 2);
  // Each cell's statements, and between two rows the row's step and the
  // cells' loop of the next.
  const uint32_t coded = floats ? kRealCell.path.count : (tenths ? kTenthsCode : kMetresCode).path.count;
  const uint32_t uncoded = floats ? kRealCell.path.count : (tenths ? kTenthsNoData : kMetresNoData).path.count;
  const uint64_t cellStatements = uint64_t{coded} * (done - noDataCells) + uint64_t{uncoded} * noDataCells;
  const uint32_t lastDone = done - 1;
  RtPollWalkTake(cellStatements + uint64_t{kBodyRowStatements} * (lastDone / width));
  Conversion.I = static_cast<int16_t>(row0 + lastDone / width);
  Conversion.J = static_cast<int16_t>(column0 + lastDone % width + 1);
  RtSetLine(kLastCellStatement);
  return done;
}

}  // namespace

uint32_t RasterCellsFused() {
  const Encoding encoding = OutputEncoding();
  if (encoding == Encoding::kUnknown) return 0;
  if (RtPollWalkOpen()) return RasterWalk(encoding);
  const bool floats = encoding == Encoding::kFloatMetres;
  const uint32_t bytes = EncodingCellBytes(encoding);
  RtPutSpan span = RtPutReserve(OutputChannel, CellsLeft() * bytes);
  const uint32_t cells = span.room / bytes;
  uint32_t stride;
  const float* row = cells ? RowCells(cells, &stride) : nullptr;
  if (!row) return 0;
  const bool tenths = encoding == Encoding::kDecimetres;
  const auto noData = static_cast<float>(NoDataValue);
  uint32_t done = 0;
  for (; done < cells; ++done) {
    const float value = row[size_t{done} * stride];
    const CellSteps* steps = &kRealCell;
    int16_t code = NoDataValue;
    if (!floats) {
      if (value == noData) {
        steps = tenths ? &kTenthsNoData : &kMetresNoData;
      } else {
        if (!CellCode(value, tenths, &code)) break;  // error 6: the plain statements raise it
        steps = tenths ? &kTenthsCode : &kMetresCode;
      }
    }
    const void* out = floats ? static_cast<const void*>(&value) : &code;
    const uint32_t count = steps->path.count;
    const uint32_t gate = RtPollRoom();
    bool quiet = true;
    if (gate >= count) {
      RtPollTake(count);
    } else {
      RtPollTake(gate);
      // The poll of statement gate reaches FramePoll: mostly it finds
      // nothing to do, and the rest of the cell fits the new gate.
      CellEffects e{code, out, bytes, &span};
      const uint16_t at = gate > 0 ? static_cast<uint16_t>(steps->path.lines[gate - 1])
                          : done   ? static_cast<uint16_t>(kLastCellStatement)
                                   : RtCurrentLine();
      if (RtPollSettle(at, [&]() __attribute__((always_inline)) { e.Before(*steps, gate); })) [[unlikely]] {
        RasterCell(*steps, e, gate + 1);
        return done + 1;  // the next cell starts afresh, every check again
      }
      if (!RtPollTake(count - gate - 1)) {
        // A second poll reaches FramePoll within the cell.
        if (RasterCell(*steps, e, gate + 1)) return done + 1;
        quiet = false;
      }
    }
    if (quiet) {
      if (!floats) Conversion.CellCode = code;
      RtPutSpanPut(&span, out, bytes);
      Conversion.J = static_cast<int16_t>(Conversion.J + 1);
    }
  }
  if (done) RtSetLine(kLastCellStatement);
  return done;
}
