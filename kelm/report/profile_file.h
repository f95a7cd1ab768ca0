// A profiled run kept in a file: the cycle profile (and optionally the memory
// profile) saved into an SQLite database, and opened back into a report that
// every writer of this component takes.
//
//   kelm_runtime::Result<void> saved = kelm_report::save_profile("run.kelm", report, memory);
//   kelm_runtime::Result<kelm_report::ProfileFile> file = kelm_report::open_profile("run.kelm");
//   kelm_report::write_trace_json(file->report(), out);   // the bytes the saved report gives
//   file->memory();                                        // when it was saved
//
// Reading back is exact: with the same options the JSON trace, the summary,
// the phase chart, the heat map and the memory pictures of the opened file
// are byte for byte those of the saved report, and so is the Perfetto trace
// of a saved `DeviceProfileReport` (a saved `ProfileReport` gives the same
// slices: its profile's texts are interned afresh).
//
// The file (PRAGMA application_id 0x4B454C4D, "KELM"; PRAGMA user_version is
// the format version, PROFILE_FILE_FORMAT). Every table is STRICT; numbers
// above 2^63 - 1 are kept as the signed 64-bit integer of the same bits.
//
//   run            one row: clock_hz, tile_count (report positions),
//                  library_version, saved_at (UTC, ISO 8601), label (NULL
//                  when none), fingerprint (16 hex digits over the step
//                  descriptions: equal for runs of one program), the row
//                  count of every table below, and checksum (CRC-32 over
//                  every row of every table, the counts included)
//   texts          id, text: the interned texts of the step descriptions
//   wide_values    id, form (0 decimal, 1 address, 2 send, 3 receive),
//                  number, bytes, tile: metadata values too wide for a code
//   profile_tiles  id, logical_tile, step_count: the program tiles
//   steps          id, kind (0 exchange, 1 compute, 2 synchronization,
//                  3 idle), local_index, phase, epoch, operation, kernel
//                  (text ids), metadata: a blob of LEB128 pairs per entry,
//                  the name's text id and the value (payload << 2 | form:
//                  0 text id, 1 decimal, 2 address, 3 wide value id); the
//                  steps of profile tile 0 first, then tile 1, ...
//   report_tiles   position, profile_tile, physical_tile, sample_count
//   samples        id, position, step, start_cycle (as the device wrote
//                  it), cycles (the device's end counter is start_cycle +
//                  cycles modulo 2^32: narrower than the raw end), start_ns (unwrapped and rounded
//                  as the trace writers do), dur_ns (the trace's end less start_ns, narrower to
//                  store); position by position
//   slices         a view for people: tile (physical), phase, epoch,
//                  category, name (the kernel, else the operation),
//                  start_ns, end_ns, dur_ns
//   memory_profile, memory_tiles, memory_regions (indexed by tile):
//                  the memory profile, when one was saved
//
// Saving writes a temporary file beside `path` and renames it over `path`
// when complete, so a failed or interrupted save never leaves a file that
// opens as a profile. Opening never creates or changes a file, and checks
// the structure, the types and ranges of every value, and the checksum: a
// file whose rows were changed gives an error, never a different report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelm/export.h"
#include "kelm/package/memory_profile.h"
#include "kelm/package/profile.h"
#include "kelm/runtime/error.h"
#include "kelm/runtime/profiling/device_profile.h"
#include "kelm/runtime/profiling/device_profile_report.h"

namespace kelm_report {

// The format version this library writes, and the newest it reads.
inline constexpr int64_t PROFILE_FILE_FORMAT = 1;
// The file's PRAGMA application_id.
inline constexpr int32_t PROFILE_FILE_APPLICATION_ID = 0x4B454C4D;

struct ProfileSaveOptions {
  std::optional<std::string> label;  // a note of the caller's, kept with the run
  // The SQLite VFS to write through (empty: the default one); for tests that
  // make writes fail.
  std::string vfs;
};

// What the file says about its run.
struct ProfileRunInfo {
  uint64_t clock_hz = 0;
  uint64_t tile_count = 0;  // report positions
  uint64_t samples = 0;
  std::string library_version;
  std::string saved_at;  // UTC, "2026-12-14T02:30:00Z"
  std::optional<std::string> label;
  std::string fingerprint;  // 16 hex digits
  bool has_memory_profile = false;

  bool operator==(const ProfileRunInfo&) const = default;
};

// Saves `report` (and `memory`) to `path`, replacing a file there. Fails,
// naming the path, with "cannot save {path}: {reason}" when the folder is
// missing or not writable or a write fails, with the clock's message for a
// clock_hz of 0 ("profile clock_hz is 0, so cycles cannot be converted to
// time"), and with "cannot save {path}: sample time beyond 2^63 ns" for a run
// too long for the file's nanoseconds. Nothing is left at `path` on failure
// (a file that was there stays as it was).
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> save_profile(
    const std::filesystem::path& path, const kelm_runtime::DeviceProfileReport& report,
    const ProfileSaveOptions& options = {});
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> save_profile(
    const std::filesystem::path& path, const kelm_runtime::DeviceProfileReport& report,
    const kelm_package::memory_profile::MemoryProfile& memory,
    const ProfileSaveOptions& options = {});
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> save_profile(
    const std::filesystem::path& path, const kelm_package::ProfileReport& report,
    const ProfileSaveOptions& options = {});
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<void> save_profile(
    const std::filesystem::path& path, const kelm_package::ProfileReport& report,
    const kelm_package::memory_profile::MemoryProfile& memory,
    const ProfileSaveOptions& options = {});

// An opened profile file: it owns the compact profile (at a fixed address,
// so moving the file object keeps the report valid), the report decoded
// against it, and the memory profile when the file has one.
class KELM_EXPORT ProfileFile {
 public:
  const ProfileRunInfo& run() const { return run_; }
  const kelm_runtime::DeviceProfile& profile() const { return *profile_; }
  const kelm_runtime::DeviceProfileReport& report() const { return report_; }
  const std::optional<kelm_package::memory_profile::MemoryProfile>& memory() const {
    return memory_;
  }

 private:
  friend struct ProfileFileReader;
  ProfileRunInfo run_;
  std::unique_ptr<kelm_runtime::DeviceProfile> profile_;
  kelm_runtime::DeviceProfileReport report_;
  std::optional<kelm_package::memory_profile::MemoryProfile> memory_;
};

// Opens the profile file at `path`. Every failure names the path first:
//   "{path}: no such file", "{path}: not a regular file",
//   "{path}: the file is empty, not a profile file",
//   "{path}: not a profile file (not an SQLite database)",
//   "{path}: not a profile file (an SQLite database of another application)",
//   "{path}: profile file format {n} is newer than this library reads ({m})",
//   "{path}: the file is truncated ({size} of {expected} bytes)",
//   "{path}: the file is damaged: {SQLite's message}",
//   "{path}: the file is damaged: its checksum does not match its rows",
//   "{path}: the file breaks the profile schema: {what}" (a missing table or
//   column, a value of the wrong type or range, a missing, repeated or
//   dangling row, counts that disagree).
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<ProfileFile> open_profile(
    const std::filesystem::path& path);

// The same over a file's bytes in memory (for the fuzz harness); errors name
// `name` as the path.
[[nodiscard]] KELM_EXPORT kelm_runtime::Result<ProfileFile> open_profile_bytes(
    std::span<const unsigned char> bytes, std::string_view name = "<memory>");

}  // namespace kelm_report
