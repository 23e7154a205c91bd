// The facts of the converter's output, each told once: the grid, its
// no-data value, the body's three encodings (bits, cell type, scale and
// unit), the rule that makes a 16-bit code of a height, and the names of the
// files. Standard library only and constexpr, so that the tools around the
// converter share it without the runtime, and tables built from it are
// checked as they compile.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// ---------------------------------------------------------------- the grid

// One second-level mesh: 10 x 10 third-level squares, each one tile of
// TileRows x TileColumns cells, row 1 the northernmost.
constexpr int16_t TileRows = 150;
constexpr int16_t TileColumns = 225;
constexpr int16_t TilesPerSide = 10;
constexpr int16_t GridRows = 1500;
constexpr int16_t GridColumns = 2250;
static_assert(GridRows == TileRows * TilesPerSide && GridColumns == TileColumns * TilesPerSide);

// A cell that no tile covers, in every encoding; as a number's text in the
// files that carry it (tiles, virtual rasters, tool arguments).
constexpr int16_t NoDataValue = -9999;
inline constexpr char NoDataText[] = "-9999";

// The whole number a text of optional '-' and digits gives; none for any
// other text. Ties each text above to its number while it compiles.
constexpr std::optional<int32_t> WholeOfText(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  int32_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}
static_assert(WholeOfText(NoDataText) == NoDataValue);

// ---------------------------------------------------------------- the body

// The encodings by the code the dialogue takes for each.
enum class Encoding : int16_t {
  kUnknown = 0,      // no encoding: any answer but the three codes
  kFloatMetres = 1,  // 32-bit floats in metres
  kDecimetres = 2,   // 16-bit integers in units of 10 cm
  kMetres = 3,       // 16-bit integers in metres
};

// The encoding a code names, kUnknown for any other number.
constexpr Encoding EncodingOfCode(int32_t code) {
  return code >= static_cast<int32_t>(Encoding::kFloatMetres) && code <= static_cast<int32_t>(Encoding::kMetres)
             ? static_cast<Encoding>(code)
             : Encoding::kUnknown;
}

// The encoding a text names as the tools' -e and the batch's record write
// it ("1", "2" or "3"), kUnknown for any other text.
constexpr Encoding EncodingOfText(std::string_view text) {
  return text.size() == 1 ? EncodingOfCode(text[0] - '0') : Encoding::kUnknown;
}

// The bits of one cell of a body in that encoding, the header's nbits (0
// for kUnknown).
constexpr uint32_t EncodingBits(Encoding e) {
  return e == Encoding::kFloatMetres ? 32 : e == Encoding::kUnknown ? 0 : 16;
}
// The bytes of one cell (0 for kUnknown).
constexpr uint32_t EncodingCellBytes(Encoding e) { return EncodingBits(e) / 8; }

// The cell type, by the names raster libraries give them: an IEEE single,
// or a signed 16-bit integer, both little-endian (empty for kUnknown).
constexpr const char* EncodingCellType(Encoding e) {
  return e == Encoding::kFloatMetres ? "Float32" : e == Encoding::kUnknown ? "" : "Int16";
}

// Heights are in metres; a cell holds them in units of 1 / UnitsPerMetre.
inline constexpr char HeightUnit[] = "m";
constexpr int32_t EncodingUnitsPerMetre(Encoding e) { return e == Encoding::kDecimetres ? 10 : 1; }
// The scale that turns a cell into metres, as a virtual raster writes it
// (empty where a cell is in metres already).
constexpr const char* EncodingScaleText(Encoding e) { return e == Encoding::kDecimetres ? "0.1" : ""; }

// The reference rule of the 16-bit encodings: no-data stays no-data; any
// other height is floor(metres * units per metre + 0.5), the single widened
// to a double, a code only when that fits 16 bits (never for an infinity or
// a NaN). Each step is exact for every height whose code fits (a single has
// 24 bits, times 10 takes 4 more, and the half lies within the double's 53
// unless the height is so small that any rounding leaves the sum between 0
// and 1), so this is also the converter's statements' code, which they take
// step by step in their own arithmetic, raising an error where this gives
// none. The fused writer and the GIS cells call this; the runtime's four at
// once, which cannot include it, is tested against it.
constexpr std::optional<int16_t> SixteenBitCode(float metres, Encoding e) {
  // Not finite: told by its bits, so that no arithmetic or compare on a NaN
  // raises a flag a later real check would see.
  if ((std::bit_cast<uint32_t>(metres) & 0x7F800000u) == 0x7F800000u) return std::nullopt;
  if (metres == static_cast<float>(NoDataValue)) return NoDataValue;
  const double halfUp = static_cast<double>(metres) * EncodingUnitsPerMetre(e) + 0.5;
  if (!(halfUp >= -32768.0 && halfUp < 32768.0)) return std::nullopt;
  auto whole = static_cast<int32_t>(halfUp);  // towards zero, then down
  if (static_cast<double>(whole) > halfUp) --whole;
  return static_cast<int16_t>(whole);
}
static_assert(SixteenBitCode(3276.75f, Encoding::kDecimetres) == std::nullopt &&
              SixteenBitCode(-3276.8f, Encoding::kDecimetres) == -32768 &&
              SixteenBitCode(-0.25f, Encoding::kDecimetres) == -2 &&
              SixteenBitCode(-9999.0f, Encoding::kDecimetres) == NoDataValue &&
              SixteenBitCode(32767.49f, Encoding::kMetres) == 32767 && SixteenBitCode(-2.5f, Encoding::kMetres) == -2 &&
              SixteenBitCode(std::numeric_limits<float>::quiet_NaN(), Encoding::kMetres) == std::nullopt &&
              SixteenBitCode(-std::numeric_limits<float>::infinity(), Encoding::kMetres) == std::nullopt);

// ---------------------------------------------------------------- the files

// The converter writes <first><second><suffix> for the body and the header
// into the mesh's folder; the two differ in their extensions.
inline constexpr char BodyFileSuffix[] = "_H.bil";
inline constexpr char HeaderFileSuffix[] = "_H.hdr";
inline constexpr char BodyExtension[] = ".bil";
inline constexpr char HeaderExtension[] = ".hdr";
static_assert(std::string_view(BodyFileSuffix).ends_with(BodyExtension) &&
              std::string_view(HeaderFileSuffix).ends_with(HeaderExtension) &&
              std::string_view(BodyFileSuffix).substr(0, 2) == std::string_view(HeaderFileSuffix).substr(0, 2));

// Beside them, in the folder: the list of tiles prepared for it, and the
// record of the good conversion made from them.
inline constexpr char ManifestName[] = "velmora.tiles";
inline constexpr char RecordName[] = "velmora.done";
