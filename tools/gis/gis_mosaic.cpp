#include <cpl_minixml.h>

#include <memory>
#include <new>
#include <string_view>

#include "tools/common/i18n.h"
#include "tools/common/output_file.h"
#include "tools/gis/gis.h"
#include "tools/gis/gis_gdal.h"
#include "tools/gis/gis_read.h"

namespace fs = std::filesystem;

namespace gis {

namespace {

struct FreeXml {
  void operator()(CPLXMLNode* n) const { CPLDestroyXMLNode(n); }
};

fs::path Resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Names each source of the mosaic's text by its path from the mosaic's
// folder, in the order the sources were added. GDAL names a source relative
// to its VRT only when it lies below the VRT's folder, and a mosaic in a
// folder beside its meshes' folders is the usual case. False when the text
// holds another number of sources.
bool NameRelative(CPLXMLNode* dataset, const std::vector<std::string>& names) {
  size_t next = 0;
  for (CPLXMLNode* band = dataset ? dataset->psChild : nullptr; band; band = band->psNext) {
    if (band->eType != CXT_Element || std::string_view(band->pszValue) != "VRTRasterBand") continue;
    for (CPLXMLNode* source = band->psChild; source; source = source->psNext) {
      if (source->eType != CXT_Element || std::string_view(source->pszValue) != "SimpleSource") continue;
      if (next == names.size()) return false;
      CPLSetXMLValue(source, "SourceFilename", names[next++].c_str());
      CPLSetXMLValue(source, "SourceFilename.#relativeToVRT", "1");
    }
  }
  return next == names.size();
}

// The mosaic's text: the pairs read and placed as Write reads and places
// them, in one virtual raster that GDAL writes out.
std::string MosaicText(const fs::path& out, const std::vector<Pair>& pairs, const Messages& m) {
  std::vector<Source> sources;
  std::vector<Block> blocks;
  for (const Pair& p : pairs) {
    sources.push_back(PairSource(p));
    blocks.push_back(sources.back().block);
    if (sources.back().encoding != sources.front().encoding)
      throw Refusal{i18n::Fill(_("%1 holds the cells of encoding %2, %3 those of encoding %4: a mosaic holds one"),
                               {sources.front().block.name, std::to_string(static_cast<int>(sources.front().encoding)),
                                sources.back().block.name, std::to_string(static_cast<int>(sources.back().encoding))})};
  }
  // Two folders of one mesh have always made a mosaic, the one named last
  // showing.
  const StatusOr<Placement> placed = Place(blocks, Claims::kLastListed);
  if (!placed.ok()) throw Refusal{placed.why()};
  std::vector<const Source*> each;
  for (const Source& s : sources) each.push_back(&s);
  const Dataset mosaic = Mosaic(each, *placed, sources.front().encoding, KnownWkt(blocks.front().epsg, m));
  // Serialised as a file at `out` would be.
  GDALSetDescription(mosaic.get(), fs::absolute(out).c_str());
  char** xml = GDALGetMetadata(mosaic.get(), "xml:VRT");
  std::unique_ptr<CPLXMLNode, FreeXml> tree(xml && xml[0] ? CPLParseXMLString(xml[0]) : nullptr);
  if (!tree) Fail(m, i18n::Fill(_("cannot write %1"), {out.string()}));
  const fs::path folder = Resolved(out).parent_path();
  std::vector<std::string> names;
  for (const Pair& p : pairs) names.push_back(Resolved(p.vrt).lexically_relative(folder).string());
  if (!NameRelative(CPLGetXMLNode(tree.get(), "=VRTDataset"), names))
    Fail(m, i18n::Fill(_("cannot write %1"), {out.string()}));
  char* text = CPLSerializeXMLTree(tree.get());
  const std::string written = text ? text : "";
  CPLFree(text);
  return written;
}

struct FreeBuildOptions {
  void operator()(GDALBuildVRTOptions* o) const { GDALBuildVRTOptionsFree(o); }
};

// Each source of the mosaic's text named by its path from the mosaic's
// folder; false when a band holds another number of sources than `count`
// (a map GDAL left out).
bool MapsRelative(CPLXMLNode* dataset, const fs::path& folder, size_t count) {
  size_t bands = 0;
  for (CPLXMLNode* band = dataset ? dataset->psChild : nullptr; band; band = band->psNext) {
    if (band->eType != CXT_Element || std::string_view(band->pszValue) != "VRTRasterBand") continue;
    ++bands;
    size_t sources = 0;
    for (CPLXMLNode* source = band->psChild; source; source = source->psNext) {
      if (source->eType != CXT_Element) continue;
      const std::string_view kind = source->pszValue;
      if (kind != "SimpleSource" && kind != "ComplexSource") continue;
      ++sources;
      // GDAL names a source below the VRT's folder relative to it already.
      fs::path file = CPLGetXMLValue(source, "SourceFilename", "");
      if (file.is_relative() && std::string_view(CPLGetXMLValue(source, "SourceFilename.relativeToVRT", "0")) == "1")
        file = folder / file;
      CPLSetXMLValue(source, "SourceFilename", Resolved(file).lexically_relative(folder).c_str());
      CPLSetXMLValue(source, "SourceFilename.#relativeToVRT", "1");
    }
    if (sources != count) return false;
  }
  return bands > 0;
}

// The text of a VRT over `maps`, each where its own transform puts it.
std::string MapMosaicText(const fs::path& out, const std::vector<fs::path>& maps, const Messages& m) {
  if (maps.empty()) throw Refusal{_("no map to make it over")};
  std::vector<std::string> names;
  for (const fs::path& p : maps) names.push_back(Resolved(p).string());
  std::vector<const char*> list;
  for (const std::string& n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  // The maps share one cell size; its mean over them would not be it to
  // the last bit.
  Args args{{"-resolution", "highest"}, {}};
  const std::unique_ptr<GDALBuildVRTOptions, FreeBuildOptions> options(GDALBuildVRTOptionsNew(args.list(), nullptr));
  int usageError = 0;
  // No name: the VRT stays in memory, and its text is written as every
  // output is.
  const Dataset mosaic(
      GDALBuildVRT("", static_cast<int>(names.size()), nullptr, list.data(), options.get(), &usageError));
  if (!mosaic) Fail(m, i18n::Fill(_("cannot write %1"), {out.string()}));
  GDALSetDescription(mosaic.get(), fs::absolute(out).c_str());
  char** xml = GDALGetMetadata(mosaic.get(), "xml:VRT");
  std::unique_ptr<CPLXMLNode, FreeXml> tree(xml && xml[0] ? CPLParseXMLString(xml[0]) : nullptr);
  if (!tree || !MapsRelative(CPLGetXMLNode(tree.get(), "=VRTDataset"), Resolved(out).parent_path(), maps.size()))
    Fail(m, i18n::Fill(_("cannot write %1"), {out.string()}));
  char* text = CPLSerializeXMLTree(tree.get());
  const std::string written = text ? text : "";
  CPLFree(text);
  return written;
}

// The mosaic's text written to `out`, or why not.
template <typename Text>
Status Written(const fs::path& out, Text text) {
  Messages m;
  Listening listening(m);
  try {
    Registered();
    return output::WriteFile(out, text(m), output::Replace::kAlways);
  } catch (const Refusal& r) {
    return Status::Failed(r.why);
  } catch (const fs::filesystem_error& e) {
    return Status::Failed(e.what());
  } catch (const std::bad_alloc&) {
    return Status::Failed(_("not enough memory"));
  }
}

}  // namespace

Status WriteMapMosaic(const fs::path& out, const std::vector<fs::path>& maps) {
  return Written(out, [&](const Messages& m) { return MapMosaicText(out, maps, m); });
}

Status WriteMosaic(const fs::path& out, const std::vector<Pair>& pairs) {
  return Written(out, [&](const Messages& m) { return MosaicText(out, pairs, m); });
}

}  // namespace gis
