// The sidecars of rasters: GDAL VRT documents and ENVI headers, written
// and read in this one place.
//
// Written: a VRT per raster the host writes (and an ENVI header on
// request), with the layout, NoDataValue 0 on real-valued samples (zero is
// the missing sample of every processor; complex samples carry none, since
// GDAL masks a complex sample by its real part alone) and metadata items
// saying how the file was made.
//
// Read: the geometry of an input from its sidecar, a raw VRT (one
// VRTRawRasterBand) or an ENVI header of one band.
#pragma once

#include "raster.hpp"

#include <string>
#include <utility>
#include <vector>

namespace cli {

// Metadata items (key, value), in order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct VrtBand {
    SampleType type = SampleType::cfloat32;
    std::string source; // the data file, relative to the VRT's directory
    int64_t image_offset = 0, line_offset = 0;
    bool big_endian = false;
    std::string description; // "" for none
};

struct VrtDocument {
    int64_t width = 0, length = 0;
    Metadata metadata;
    std::vector<VrtBand> bands;
};

// Text with the characters XML reserves written as entities.
std::string xml_escape(const std::string &s);

// The VRT document's text.
std::string vrt_text(const VrtDocument &doc);
// The document of a plain raster of one band beside its VRT.
VrtDocument plain_vrt(const std::string &source, int64_t width, int64_t length, SampleType t,
                      const Metadata &metadata = {});

// The ENVI header of a plain raster; ENVI has no signed 8-bit type, so
// int8 has none (check envi_has_type first).
bool envi_has_type(SampleType t);
std::string envi_text(int64_t width, int64_t length, SampleType t, const Metadata &metadata = {});

// What a sidecar says about its raster.
struct SidecarGeometry {
    std::string error;  // why it cannot be used; "" when it can
    std::string source; // VRT: the data file as a path (resolved against the VRT's directory)
    Layout layout;
};

// Whether text is a VRT document / an ENVI header (by its first bytes).
bool looks_like_vrt(const std::string &head);
bool looks_like_envi(const std::string &head);

// The geometry of a raw VRT document at path (its text given).
SidecarGeometry read_vrt(const std::string &path, const std::string &text);
// The geometry of an ENVI header's text.
SidecarGeometry read_envi(const std::string &text);

} // namespace cli
