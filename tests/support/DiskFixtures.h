#pragma once
// Small file helpers for tests that look at sizes on disk and compression.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace densora::test {

// Writes bytes of repetitive text (compresses very well). False on failure.
bool WriteCompressibleFile(const std::string& path, std::uint64_t bytes);
// Writes bytes of pseudo-random data (does not compress).
bool WriteIncompressibleFile(const std::string& path, std::uint64_t bytes, std::uint32_t seed = 1);
// A file of the given length that holds data only in its last 4 KiB (the rest is a hole).
bool WriteSparseFile(const std::string& path, std::uint64_t length);
// FNV-1a over the whole contents; 0 when the file cannot be read.
[[nodiscard]] std::uint64_t ContentChecksum(const std::string& path);
// ContentChecksum of each path, by path.
[[nodiscard]] std::map<std::string, std::uint64_t> ContentChecksums(const std::vector<std::string>& paths);
// Size on disk as the scan measures it (exact on btrfs where allowed).
[[nodiscard]] std::int64_t MeasuredSizeOnDisk(const std::string& path);
// What btrfs' own tree dump (btrfs inspect-internal dump-tree of the top
// subvolume, read from the image) lists as the file's data on disk: each
// distinct disk extent once, plus the bytes of inline data. An oracle for the
// exact size that owes nothing to the scan's own search. -1 when the dump
// cannot be had. Sync the file system first.
[[nodiscard]] std::int64_t DumpedBtrfsDiskBytes(const std::string& image, const std::string& path);
// st_blocks × 512, -1 when stat fails.
[[nodiscard]] std::int64_t BlocksSizeOnDisk(const std::string& path);
// Reads the whole file into text (empty on failure).
[[nodiscard]] std::string ReadWholeFile(const std::string& path);

} // namespace densora::test
