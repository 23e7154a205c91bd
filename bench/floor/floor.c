/* The compute floor of a conversion: the same body and header from the same
 * tiles, with no runtime, no statements and no checks the benchmark's tiles
 * do not need. Each tile is read once, the start point found from its last
 * start marker, the value lines found by a vector scan for the tag and each
 * value of the usual form read as whole centimetres. The benchmark compares
 * its outputs with the converter's byte for byte before it times anything,
 * so whatever it leaves out is proven not to matter there.
 *
 * Usage: velmora_floor ENCODING, in the folder of tiles (1, 2 or 3, as the
 * converter asks). Writes <mesh>_H.bil and <mesh>_H.hdr there. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <immintrin.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kRows = 1500, kColumns = 2250, kTileColumns = 225, kTileRows = 150 };
static const float kNoData = -9999.0f;
static const char kMarker[] = "<jps:startSequence>";
static const char kTag[] = "<alti>";

static void Die(const char* what, const char* name) {
  fprintf(stderr, "velmora_floor: %s %s\n", what, name);
  exit(1);
}

/* One buffer for every tile, grown when a tile is larger: its pages are
 * touched once, not once a tile. */
static char* ReadAll(const char* name, size_t* size) {
  static char* bytes;
  static size_t room;
  int fd = open(name, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) Die("cannot open", name);
  /* A few bytes past the end, so the scans may load a whole vector. */
  if ((size_t)st.st_size + 64 > room) {
    free(bytes);
    room = (size_t)st.st_size + 64;
    bytes = malloc(room);
  }
  if (!bytes) Die("no memory for", name);
  size_t got = 0;
  while (got < (size_t)st.st_size) {
    ssize_t n = read(fd, bytes + got, (size_t)st.st_size - got);
    if (n <= 0) Die("cannot read", name);
    got += (size_t)n;
  }
  close(fd);
  memset(bytes + got, 0, 64);
  *size = got;
  return bytes;
}

static const char* LineEnd(const char* p, const char* end) {
  const char* cr = memchr(p, '\r', (size_t)(end - p));
  return cr ? cr : end;
}

static const char* NextLine(const char* cr, const char* end) {
  if (cr >= end) return end;
  return cr + 1 < end && cr[1] == '\n' ? cr + 2 : cr + 1;
}

static const char* Pair(const char* p, const char* end, char second);

/* The start point of the last start line, as column and row; 0 0 without one. */
static void StartPoint(const char* bytes, size_t size, long* column, long* row) {
  const char* end = bytes + size;
  const char* last = NULL;
  for (const char* p = bytes; (p = Pair(p, end, 'j')) < end; ++p)
    if ((size_t)(end - p) >= sizeof kMarker - 1 && memcmp(p, kMarker, sizeof kMarker - 1) == 0) last = p;
  if (!last) return;
  const char* line = NextLine(LineEnd(last, end), end);
  const char* stop = LineEnd(line, end);
  const char* open = memchr(line + 1, '>', (size_t)(stop - line - 1));
  if (!open) return;
  char* after;
  *column = strtol(open + 1, &after, 10);
  *row = strtol(after, NULL, 10);
}

/* The value at p, up to its "<": [-]d...d.dd read as centimetres, the
 * converter's own single for it; any other form through strtof. */
static float Value(const char* p) {
  const char* q = p;
  const int negative = *q == '-';
  q += negative;
  int64_t whole = 0;
  const char* digits = q;
  while (*q >= '0' && *q <= '9') whole = whole * 10 + (*q++ - '0');
  if (q > digits && q - digits < 16) {
    if (q[0] == '.' && q[1] >= '0' && q[1] <= '9' && q[2] >= '0' && q[2] <= '9' && q[3] == '<') {
      const int64_t cm = whole * 100 + (q[1] - '0') * 10 + (q[2] - '0');
      return (float)((double)(negative ? -cm : cm) * 0.01);
    }
    if (q[0] == '<' || (q[0] == '.' && q[1] == '<')) return (float)(negative ? -whole : whole);
  }
  return strtof(p, NULL);
}

static float* Cell(float* grid, long row, long column) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns) return NULL;
  return grid + (size_t)(row - 1) * kColumns + (size_t)(column - 1);
}

/* Where the next "<" followed by byte second stands from p on, 32 bytes at
 * a time; end when none. */
__attribute__((target("avx2"))) static const char* PairAvx2(const char* p, const char* end, char second) {
  const __m256i lt = _mm256_set1_epi8('<'), a = _mm256_set1_epi8(second);
  for (; p < end; p += 32) {
    const __m256i v0 = _mm256_loadu_si256((const __m256i*)p);
    const __m256i v1 = _mm256_loadu_si256((const __m256i*)(p + 1));
    const uint32_t m =
        (uint32_t)_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v0, lt), _mm256_cmpeq_epi8(v1, a)));
    if (m) return p + __builtin_ctz(m) < end ? p + __builtin_ctz(m) : end;
  }
  return end;
}

static const char* PairPlain(const char* p, const char* end, char second) {
  for (; p + 1 < end; ++p)
    if (p[0] == '<' && p[1] == second) return p;
  return end;
}

static int wide;

static const char* Pair(const char* p, const char* end, char second) {
  return wide ? PairAvx2(p, end, second) : PairPlain(p, end, second);
}

static void Tile(const char* name, float* grid, long* startColumn, long* startRow) {
  size_t size;
  char* bytes = ReadAll(name, &size);
  StartPoint(bytes, size, startColumn, startRow);
  const size_t n = strlen(name);
  const long d1 = n > 15 && name[15] >= '0' && name[15] <= '9' ? name[15] - '0' : 0;
  const long d2 = n > 16 && name[16] >= '0' && name[16] <= '9' ? name[16] - '0' : 0;
  const long rowOffset = (9 - d1) * kTileRows, columnOffset = d2 * kTileColumns;
  long row = *startRow + 1, column = *startColumn;
  const char* end = bytes + size;
  for (const char* p = bytes; p < end;) {
    p = Pair(p, end, 'a');
    if (p >= end) break;
    if (memcmp(p, kTag, sizeof kTag - 1) != 0) {
      ++p;
      continue;
    }
    if (++column > kTileColumns) {
      ++row;
      column = 1;
    }
    float* cell = Cell(grid, rowOffset + row, columnOffset + column);
    if (cell) *cell = Value(p + sizeof kTag - 1);
    p = NextLine(LineEnd(p, end), end);
  }
}

static int IsTile(const char* name) {
  const size_t n = strlen(name);
  return n >= 4 && strcmp(name + n - 4, ".xml") == 0;
}

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] < '1' || argv[1][0] > '3' || argv[1][1]) {
    fprintf(stderr, "usage: velmora_floor 1|2|3, in a folder of tiles\n");
    return 2;
  }
  const int mode = argv[1][0] - '0';
  /* The grid in huge pages where the kernel gives them: its first touch is
   * most of a small mesh's cost, and the converter's grid has them too. */
  const size_t gridBytes = sizeof(float) * kRows * kColumns;
  float* grid = mmap(NULL, gridBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grid == MAP_FAILED) Die("no memory for", "the grid");
  madvise(grid, gridBytes, MADV_HUGEPAGE);
  for (size_t k = 0; k < (size_t)kRows * kColumns; ++k) grid[k] = kNoData;
  __builtin_cpu_init();
  wide = __builtin_cpu_supports("avx2");
  DIR* dir = opendir(".");
  if (!dir) Die("cannot list", ".");
  char last[256] = "";
  long startColumn = 0, startRow = 0;
  for (struct dirent* e; (e = readdir(dir));) {
    if (!IsTile(e->d_name)) continue;
    Tile(e->d_name, grid, &startColumn, &startRow);
    snprintf(last, sizeof last, "%s", e->d_name);
  }
  closedir(dir);
  if (strlen(last) < 14) Die("no tile named with its mesh in", ".");
  char mesh[7];
  memcpy(mesh, last + 7, 4);
  memcpy(mesh + 4, last + 12, 2);
  mesh[6] = 0;

  char path[32];
  snprintf(path, sizeof path, "%s_H.bil", mesh);
  FILE* body = fopen(path, "wb");
  if (!body) Die("cannot create", path);
  if (mode == 1) {
    fwrite(grid, sizeof(float), (size_t)kRows * kColumns, body);
  } else {
    /* A band of rows at a time, through a buffer that stays in cache. */
    enum { kBandRows = 16 };
    static int16_t codes[kBandRows * kColumns];
    const double scale = mode == 2 ? 10.0 : 1.0;
    for (size_t row = 0; row < kRows; row += kBandRows) {
      const size_t n = (size_t)(row + kBandRows <= kRows ? kBandRows : kRows - row) * kColumns;
      const float* cells = grid + row * kColumns;
      for (size_t k = 0; k < n; ++k)
        codes[k] = cells[k] == kNoData ? (int16_t)-9999 : (int16_t)floor((double)cells[k] * scale + 0.5);
      fwrite(codes, sizeof(int16_t), n, body);
    }
  }
  if (fclose(body) != 0) Die("cannot write", path);

  /* The origin as the converter computes it, with the single nearest a twelfth. */
  const long double a = (long double)((mesh[0] - '0') * 10 + (mesh[1] - '0'));
  const long double c = (long double)((mesh[2] - '0') * 10 + (mesh[3] - '0'));
  const long double b = (long double)(mesh[4] - '0'), d = (long double)(mesh[5] - '0');
  const double latitude = (double)(a * 2 / 3 + (b + 1) * (long double)0.0833333358168602f);
  const double longitude = (double)((c + 100) + d * 0.125L);
  const double ulx = (double)((long double)longitude + (long double)2.777777778e-05);
  const double uly = (double)((long double)latitude - (long double)2.777777778e-05);
  snprintf(path, sizeof path, "%s_H.hdr", mesh);
  FILE* header = fopen(path, "wb");
  if (!header) Die("cannot create", path);
  fprintf(header,
          "nrows 1500\r\nncols 2250\r\nnbands 1\r\nnbits %d\r\nbyteorder I\r\nlayout bil\r\n"
          "ulxmap%13.8f\r\nulymap%12.8f\r\nxdim 0.00005555555556\r\nydim 0.00005555555556\r\nskipbytes 0\r\n\x1a",
          mode == 1 ? 32 : 16, ulx, uly);
  if (fclose(header) != 0) Die("cannot write", path);
  munmap(grid, gridBytes);
  return 0;
}
