// The single-thread limit an archive writer or reader is measured against, on the payloads of a file
// it wrote: one reused zstd context compressing (or decoding) each payload at level 3 into a
// preallocated buffer, XXH3-128 of each payload, and for writes the durable write (write, fsync,
// rename) of the file's bytes that the atomic write must pay.

#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/zip_reader.hpp"
#include "orvane_archive_io/fresh_pages.hpp"

namespace archive_limit {

struct Payloads {
  std::vector<std::vector<char>> payloads;  // every entry's decoded payload, in file order
  std::vector<char> file;                   // the file's bytes
  std::int64_t array_bytes = 0;             // payload bytes, for throughput
};

inline Payloads load(const std::filesystem::path& path) {
  Payloads out;
  auto zip = orvane_archive_io::ZipReader::open(path);
  if (!zip) return out;
  for (const auto& entry : zip->entries()) {
    auto payload = orvane_archive_io::read_zst_entry(*zip, entry.name);
    if (!payload) continue;
    out.array_bytes += static_cast<std::int64_t>(payload->size());
    out.payloads.emplace_back(payload->begin(), payload->end());
  }
  std::ifstream in(path, std::ios::binary);
  out.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

inline void write_limit(benchmark::State& state, const Payloads& p, const std::filesystem::path& target) {
  std::vector<std::vector<char>> out(p.payloads.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i].resize(ZSTD_compressBound(p.payloads[i].size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const std::filesystem::path tmp = target.string() + ".limit";
  for (auto _ : state) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& in = p.payloads[i];
      benchmark::DoNotOptimize(ZSTD_compressCCtx(cctx, out[i].data(), out[i].size(), in.data(), in.size(), 3));
      benchmark::DoNotOptimize(XXH3_128bits(in.data(), in.size()));
    }
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, p.file.data(), p.file.size()) != static_cast<ssize_t>(p.file.size())) {
      state.SkipWithError("write failed");
    }
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(tmp, target);
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(state.iterations() * p.array_bytes);
}

// With `fresh`, each payload is decoded into storage allocated in the timed loop and left
// uninitialised, as any reader that returns new arrays must take it, with the readers' huge-page hint
// and one-call mapping: the limit plus the first touch of fresh pages, which costs as much as
// decoding on some virtual machines.
inline void read_limit(benchmark::State& state, const Payloads& p, bool fresh = false) {
  std::vector<std::vector<char>> frames(p.payloads.size());
  std::vector<std::vector<char>> out(p.payloads.size());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& in = p.payloads[i];
    frames[i].resize(ZSTD_compressBound(in.size()));
    frames[i].resize(ZSTD_compressCCtx(cctx, frames[i].data(), frames[i].size(), in.data(), in.size(), 3));
    if (!fresh) out[i].resize(in.size());
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> taken(fresh ? frames.size() : 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t size = p.payloads[i].size();
      char* target = out[i].data();
      if (fresh) {
        taken[i].reset(new char[size]);  // uninitialised
        target = taken[i].get();
        orvane_archive_io::prepare_fresh(target, size);
      }
      const std::size_t n = ZSTD_decompressDCtx(dctx, target, size, frames[i].data(), frames[i].size());
      benchmark::DoNotOptimize(XXH3_128bits(target, n));
    }
    benchmark::DoNotOptimize(taken.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(state.iterations() * p.array_bytes);
}

}  // namespace archive_limit
