/*
 * Keeps the GDAL groundwork the outputs share: drivers and cache, error text, writer threads,
 * coordinate systems and datasets over raw cells. GDAL's messages reach a Messages only while a
 * Listening has Collect installed; Fail then adds the failure kept there to its own text and
 * throws it as a Refusal. Drivers are registered once a process, but the cache bound is set anew
 * by each Registered call that is given a request.
 */
#include "tools/gis/gis_gdal.h"

#include <gdal_vrt.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "conversion/encoding.h"
#include "tools/common/cores.h"
#include "tools/common/crs.h"
#include "tools/common/i18n.h"

namespace gis {

namespace {

std::once_flag registered;

// GDAL's own default cache is a share of the machine's memory, so that it
// grows with the output to gigabytes: bounded from the first.
void Register() {
  GDALAllRegister();
  GDALSetCacheMax64(CacheShare(kDefaultMemoryBytes));
}

}  // namespace

void Collect(CPLErr level, CPLErrorNum, const char* text) {
  auto* m = static_cast<Messages*>(CPLGetErrorHandlerUserData());
  if (level >= CE_Failure) {
    // The first failure is kept and later ones are dropped.
    if (m->failure.empty()) m->failure = text;
  } else if (level == CE_Warning) {
    m->warnings.emplace_back(text);
  }
}

[[noreturn]] void Fail(const Messages& m, const std::string& what) {
  throw Refusal{m.failure.empty() ? what : what + ": " + m.failure};
}

int Processors() { return static_cast<int>(cores::Allowed()); }

int Threads(const Request& r) { return r.threads ? r.threads : Processors(); }

int WriterThreads(const Request& r, long heldBytes, bool held) {
  const long each = held ? kHeldWriterThreadBytes : kStreamedWriterThreadBytes;
  // With the default 224 MiB and 100 MiB held, cells in memory allow (224 - 100) / 4 = 31 threads,
  // streaming 124 / 16 = 7, both capped by Threads. When more is held than the bound, the quotient
  // is zero or negative and one thread remains.
  return static_cast<int>(std::clamp<long>((r.inMemoryBytes - heldBytes) / each, 1, Threads(r)));
}

GDALDataType TypeOf(Encoding e) { return e == Encoding::kFloatMetres ? GDT_Float32 : GDT_Int16; }

const char* ResamplingName(Resampling r) {
  switch (r) {
    case Resampling::kNearest:
      return "nearest";
    case Resampling::kCubic:
      return "cubic";
    case Resampling::kBilinear:
      break;
  }
  return "bilinear";
}

// Heights in metres whatever the cells: 10 cm cells carry their scale.
void Describe(GDALRasterBandH band, Encoding e) {
  GDALSetRasterNoDataValue(band, NoDataValue);
  GDALSetRasterUnitType(band, HeightUnit);
  if (e == Encoding::kDecimetres) {
    GDALSetRasterScale(band, 1.0 / EncodingUnitsPerMetre(e));
    GDALSetRasterOffset(band, 0);
  }
}

std::string KnownWkt(int epsg, const Messages& m) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  char* wkt = nullptr;
  const bool ok = OSRImportFromEPSG(srs, epsg) == OGRERR_NONE && OSRExportToWkt(srs, &wkt) == OGRERR_NONE;
  OSRDestroySpatialReference(srs);
  std::string text = wkt ? wkt : "";
  // Freed before Fail, which throws.
  CPLFree(wkt);
  if (!ok) Fail(m, i18n::Fill(_("%1 is not a coordinate system GDAL knows"), {crs::EpsgName(epsg)}));
  return text;
}

Dataset InMemory(const void* cells, int columns, int rows, int bands, GDALDataType type) {
  Dataset ds(GDALCreate(GDALGetDriverByName("MEM"), "", columns, rows, 0, type, nullptr));
  const size_t bandBytes = static_cast<size_t>(columns) * rows * GDALGetDataTypeSizeBytes(type);
  for (int b = 0; ds && b < bands; ++b) {
    // The band points straight at the caller's cells, so these must outlive the dataset. Band b
    // starts b whole bands in.
    char pointer[64];
    std::snprintf(pointer, sizeof pointer, "DATAPOINTER=%p", static_cast<const std::byte*>(cells) + bandBytes * b);
    Args a{{pointer}, {}};
    // An empty ds also ends the loop.
    if (GDALAddBand(ds.get(), type, a.list()) != CE_None) ds.reset();
  }
  return ds;
}

void SetPlace(GDALDatasetH ds, const double* transform, const std::string& wkt) {
  GDALSetGeoTransform(ds, const_cast<double*>(transform));
  GDALSetProjection(ds, wkt.c_str());
}

void Registered() { std::call_once(registered, Register); }

void Registered(const Request& r) {
  Registered();
  // Must follow the registration, whose first run sets the default bound and would overwrite this
  // one.
  GDALSetCacheMax64(r.cacheBytes);
}

}  // namespace gis
