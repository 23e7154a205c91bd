// The mesh folder's tile manifest as velmora-prepare writes it and as it and
// the batch read it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/prepare/manifest.h"

namespace {

std::string Shown(const prepare::ParsedManifest& p) {
  std::string out;
  for (const prepare::ManifestLine& m : p.lines)
    out += std::to_string(m.number) + ":" + m.file + "|" + m.square + "|" + m.product + "|" + m.date + "|" + m.srsName +
           ";";
  return out + " broken " + std::to_string(p.broken);
}

TEST(Manifest, ParsesFiveFieldsALine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", " broken 0"},
      {"a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2011.bl\n", "1:a.xml|23|DEM5A|20161001|fguuid:jgd2011.bl; broken 0"},
      // No newline at the end, a CR before one, fields past the fifth.
      {"a.xml\t23\tDEM5A\t-\t-", "1:a.xml|23|DEM5A|-|-; broken 0"},
      {"a.xml\t23\tDEM5A\t-\t-\r\n", "1:a.xml|23|DEM5A|-|-; broken 0"},
      {"a.xml\t23\tDEM5A\t-\t-\textra\tmore\n", "1:a.xml|23|DEM5A|-|-; broken 0"},
      // An empty field is a field, unless nothing follows its tab.
      {"a.xml\t\tDEM5A\t-\t\t\n", "1:a.xml||DEM5A|-|; broken 0"},
      {"a.xml\t23\tDEM5A\t-\t\n", " broken 1"},
      // Empty lines count but are none; the first broken line is kept.
      {"\n\r\nb.xml\t24\tDEM5B\t-\t-\nc.xml\n\nd.xml\t1\n", "3:b.xml|24|DEM5B|-|-; broken 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(prepare::ParseManifest(c.text)), c.want) << c.text;
}

TEST(Manifest, TextReadsBackSorted) {
  std::vector<prepare::ManifestLine> lines = {{"b.xml", "24", "DEM5B", "-", "-", 0},
                                              {"a.xml", "23", "DEM5A", "20161001", "fguuid:jgd2011.bl", 0}};
  const std::string text = prepare::ManifestText(lines);
  EXPECT_EQ(text, "a.xml\t23\tDEM5A\t20161001\tfguuid:jgd2011.bl\nb.xml\t24\tDEM5B\t-\t-\n");
  EXPECT_EQ(Shown(prepare::ParseManifest(text)),
            "1:a.xml|23|DEM5A|20161001|fguuid:jgd2011.bl;2:b.xml|24|DEM5B|-|-; broken 0");
}

}  // namespace
