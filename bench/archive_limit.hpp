// The single-thread limit an archive writer or reader is measured against, on the payloads of a file
// it wrote: one reused zstd context compressing (or decoding) each payload at level 3 into a
// preallocated buffer, XXH3-128 of each payload, and for writes the durable write (write, fsync,
// rename) of the file's bytes that the atomic write must pay.

#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane_archive_io/archive_entry.hpp"
#include "orvane_archive_io/fresh_pages.hpp"
#include "orvane_archive_io/zip_reader.hpp"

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
      benchmark::DoNotOptimize(
          ZSTD_compressCCtx(cctx, out[i].data(), out[i].size(), in.data(), in.size(), 3));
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

// Where the decoded payloads land. Warm: buffers allocated once, before the loop. Fresh: storage
// allocated in the timed loop and left uninitialised, as any reader that returns new arrays must take
// it, with the readers' huge-page hint and one-call mapping. FreshAligned: the same from a mapping of
// whole 2 MiB pages of its own, which the process's allocator does not give: it shows what the
// readers' storage would cost if every page of it could be a huge page (the allocator's chunks leave
// their first and last partial 2 MiB on 4 KiB pages, and a 4 KiB fault is dear on some virtual
// machines).
enum class Storage { Warm, Fresh, FreshAligned };

namespace detail {
constexpr std::size_t kHuge = std::size_t{2} << 20;
struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
  Mapping() = default;
  explicit Mapping(std::size_t bytes) : length((bytes + kHuge - 1) / kHuge * kHuge + kHuge) {
    base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) base = nullptr;
  }
  Mapping(Mapping&& o) noexcept : base(std::exchange(o.base, nullptr)), length(o.length) {}
  Mapping& operator=(Mapping&& o) noexcept {
    std::swap(base, o.base);
    std::swap(length, o.length);
    return *this;
  }
  ~Mapping() {
    if (base != nullptr) ::munmap(base, length);
  }
  char* aligned() const {
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
  }
};
}  // namespace detail

inline void read_limit(benchmark::State& state, const Payloads& p, Storage storage = Storage::Warm) {
  std::vector<std::vector<char>> frames(p.payloads.size());
  std::vector<std::vector<char>> out(p.payloads.size());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& in = p.payloads[i];
    frames[i].resize(ZSTD_compressBound(in.size()));
    frames[i].resize(ZSTD_compressCCtx(cctx, frames[i].data(), frames[i].size(), in.data(), in.size(), 3));
    if (storage == Storage::Warm) out[i].resize(in.size());
  }
  ZSTD_freeCCtx(cctx);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> taken(storage == Storage::Fresh ? frames.size() : 0);
    std::vector<detail::Mapping> mapped(storage == Storage::FreshAligned ? frames.size() : 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::size_t size = p.payloads[i].size();
      char* target = out[i].data();
      if (storage == Storage::Fresh) {
        taken[i].reset(new char[size]);  // uninitialised
        target = taken[i].get();
        orvane_archive_io::prepare_fresh(target, size);
      } else if (storage == Storage::FreshAligned) {
        mapped[i] = detail::Mapping(size);
        if (mapped[i].base == nullptr) {
          state.SkipWithError("mmap failed");
          break;
        }
        target = mapped[i].aligned();
        orvane_archive_io::prepare_fresh(target, (size + detail::kHuge - 1) / detail::kHuge * detail::kHuge);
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
