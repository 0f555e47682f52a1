// The image's own checksum: what the operator expects the image to hash to (--expect
// crc32:HEX, zlib's CRC-32 over exactly imagesize bytes), checked against the decided image, and
// contested bytes settled by it where exactly one combination of their candidate values
// matches.
#pragma once

#include <cstdint>
#include <string>

#include "analysis.hpp"

namespace imgcover {

// Combinations of candidate values tried at most: 16 bytes with two candidates each.
inline constexpr int64_t kMaxCombinations = int64_t{1} << 16;

// Reads "crc32:HEX" (1 to 8 hex digits) into `c` (given, algorithm, expected, crc). False, with
// a message, for anything else.
bool parse_expect(const std::string& text, Checksum& c, std::string& error);

// The CRC-32 of `size` bytes at `data`.
uint32_t crc32_of(const uint8_t* data, int64_t size);

// What the change of one byte, at offset `o` of an image of `size` bytes, by `delta` (XOR) does
// to the image's CRC-32: the CRC-32 of the changed image is the old one XOR this.
uint32_t crc32_effect(int64_t o, int64_t size, uint8_t delta);

// With a checksum given: checks the decided image against it. When it does not match, every
// byte is covered and none is stale, tries the values tied for the most files on the unsettled
// bytes (at most kMaxCombinations combinations, else too_many); exactly one combination that
// matches settles them (a.settled, a.differs brought up to date). Nothing without a checksum.
void check_checksum(Analysis& a);

} // namespace imgcover
