// What the files of the GIS outputs share of GDAL: handles closed by their
// owners, GDAL's messages gathered while one request runs, the refusal that
// carries why a request writes nothing up to its caller, option words.
#pragma once

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <gdal_utils.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/gis/gis.h"

namespace gis {

// Why nothing is written: thrown from deep in the work up to Write, Stage
// or WriteMosaic, which give its text to their caller.
struct Refusal {
  std::string why;
};

struct CloseDataset {
  void operator()(void* h) const { GDALClose(h); }
};
using Dataset = std::unique_ptr<void, CloseDataset>;

struct FreeOptions {
  void operator()(GDALTranslateOptions* o) const { GDALTranslateOptionsFree(o); }
  void operator()(GDALWarpAppOptions* o) const { GDALWarpAppOptionsFree(o); }
};

// GDAL's messages while one request runs: failures become the refusal's
// text, warnings go to the caller.
struct Messages {
  std::string failure;
  std::vector<std::string> warnings;
};

// GDAL's error handler while a Listening lives: into its Messages.
void Collect(CPLErr level, CPLErrorNum, const char* text);

// GDAL's messages of this thread gathered into `m` while this lives.
struct Listening {
  explicit Listening(Messages& m) { CPLPushErrorHandlerEx(Collect, &m); }
  ~Listening() { CPLPopErrorHandler(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

// The failure `what`, with GDAL's own message when it gave one.
[[noreturn]] void Fail(const Messages& m, const std::string& what);

// The processors this process may run on.
int Processors();

GDALDataType TypeOf(Encoding e);

const char* ResamplingName(Resampling r);

// Heights in metres whatever the cells: 10 cm cells carry their scale.
void Describe(GDALRasterBandH band, Encoding e);

// The WKT of `epsg`; refused when GDAL does not know the code.
std::string KnownWkt(int epsg, const Messages& m);

// Words as GDAL's option calls take them: a list of pointers ending in null.
struct Args {
  std::vector<std::string> words;
  char** list() {
    pointers.clear();
    for (std::string& w : words) pointers.push_back(w.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
  std::vector<char*> pointers;
};

// A MEM dataset of `bands` bands over cells held elsewhere, the bands one
// after another from `cells`; none when GDAL cannot make it.
Dataset InMemory(const void* cells, int columns, int rows, int bands, GDALDataType type);

void SetPlace(GDALDatasetH ds, const double* transform, const std::string& wkt);

// The request's progress from `from` to `to`, while this lives.
struct Progress {
  void* scaled;
  Progress(double from, double to, const Request& r)
      : scaled(GDALCreateScaledProgress(from, to, r.progress ? r.progress : GDALDummyProgress, r.progressData)) {}
  ~Progress() { GDALDestroyScaledProgress(scaled); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};

// A GDAL configuration option of this thread, set while this lives.
struct Configured {
  const char* key;
  std::optional<std::string> before;
  Configured(const char* k, const char* value) : key(k) {
    if (const char* v = CPLGetThreadLocalConfigOption(key, nullptr)) before = v;
    CPLSetThreadLocalConfigOption(key, value);
  }
  ~Configured() { CPLSetThreadLocalConfigOption(key, before ? before->c_str() : nullptr); }
  Configured(const Configured&) = delete;
  Configured& operator=(const Configured&) = delete;
};

// What each of the COG writer's threads holds beyond the cells, as measured
// at the DEFLATE level it writes: little over cells held in memory, more
// streaming, where it makes every overview level as it goes.
constexpr long kHeldWriterThreadBytes = 4L << 20;
constexpr long kStreamedWriterThreadBytes = 16L << 20;

// The threads `r` asks for: 0 is every processor.
int Threads(const Request& r);

// The COG writer's threads for `r`, its cells held in memory or not: as
// many as asked, while each finds its share in the request's memory less
// the `heldBytes` outputs hold.
int WriterThreads(const Request& r, long heldBytes, bool held);

// GDAL's drivers registered and its block cache bounded, once a process.
void Registered();

// The same, the cache then bounded by `r`'s.
void Registered(const Request& r);

}  // namespace gis
