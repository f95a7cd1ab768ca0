/*
 * Saves a device profile report, with or without a memory profile, as an SQLite database file.
 * `save` first creates a fresh temporary file beside the target. It bulk-loads the file in one
 * transaction through write_rows, commits and closes, and only then renames it over the target, so
 * the target is replaced whole or not at all. On any failure, TemporaryFile's destructor removes
 * the partial file. write_rows feeds two checksums: one over the description tables, whose byte
 * count and CRC form the fingerprint, and one over the sample, memory and run values, which is
 * combined with the first into the stored checksum. The overloads taking sample records first
 * build a compact DeviceProfileReport, then take the same path.
 */
#include "kelm/report/profile_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/internal/profile_file_format.h"
#include "kelm/report/internal/report_source.h"
#include "kelm/report/internal/sqlite.h"
#include "kelm/report/internal/trace_time.h"
#include "kelm/runtime/profiling/device_profile_assembly.h"
#include "kelm/version.h"

namespace kelm_report {

using internal::Checksum;
using internal::Database;
using internal::put_varint;
using internal::Statement;
using internal::stored_code;
using kelm_package::memory_profile::MemoryProfile;
using kelm_runtime::DeviceProfile;
using kelm_runtime::DeviceProfileReport;
using kelm_runtime::fail;
using kelm_runtime::Result;

namespace {

// Current time as UTC text in the strftime pattern below. gmtime_r fills a local struct instead of
// shared static storage, and the 32-byte buffer holds the 20 characters the pattern produces.
std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  const size_t size = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text.data(), size);
}

// Reinterprets an unsigned value as signed 64-bit for SQLite's integer columns; values above 2^63
// − 1 come out negative.
int64_t as_stored(uint64_t value) { return static_cast<int64_t>(value); }

// A temporary file beside the target, removed unless it was renamed over it.
class TemporaryFile {
 public:
  // Created with mode 0666 less the umask, as the renamed file should have
  // (mkstemp would make it private to its owner).
  Result<void> create(const std::filesystem::path& target) {
    // Name candidates vary with this clock value, the process id and the attempt number, each
    // masked to 32 bits of hex.
    const auto seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (uint64_t attempt = 0;; ++attempt) {
      std::string name = fmt::format("{}.saving.{}.{:x}", target.string(), getpid(),
                                     (seed + attempt * 0x9E3779B97F4A7C15u) & 0xFFFFFFFFu);
      // O_EXCL makes the open fail rather than reuse an existing file. The descriptor is closed at
      // once because SQLite later opens the file by its name.
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        path_ = std::move(name);
        return {};
      }
      // Only name collisions are retried, for up to 101 attempts in all; any other error returns
      // its strerror text.
      if (errno != EEXIST || attempt == 100) return fail(std::strerror(errno));
    }
  }
  // On POSIX, rename replaces the target in one step. Clearing path_ keeps the destructor from
  // deleting the file now standing at the target.
  Result<void> rename_to(const std::filesystem::path& target) {
    if (std::rename(path_.c_str(), target.c_str()) != 0) return fail(std::strerror(errno));
    path_.clear();
    return {};
  }
  const std::string& path() const { return path_; }
  ~TemporaryFile() {
    // Reached on every early return from save, so a failed save leaves no temporary file behind.
    if (!path_.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

// Turns SQLite status codes into Results whose error names the file being saved and carries the
// database's message.
class Writer {
 public:
  Writer(Database& db, std::string_view path) : db_(db), path_(path) {}

  // Copies the view into a std::string to get a NUL-terminated pointer.
  Result<void> exec(std::string_view sql) {
    const std::string text(sql);
    if (db_.exec(text.c_str()) != SQLITE_OK) return failure();
    return {};
  }
  Result<Statement> prepare(std::string_view sql) {
    Statement statement(db_, sql);
    if (!statement.ok()) return failure();
    return statement;
  }
  // A finished insert must report SQLITE_DONE; any other code fails with the database's message.
  Result<void> done(int rc) {
    if (rc != SQLITE_DONE) return failure();
    return {};
  }
  std::unexpected<kelm_runtime::Error> failure() const {
    return fail(fmt::format("cannot save {}: {}", path_, db_.message()));
  }

 private:
  Database& db_;
  // A view, so the caller's string must outlive the Writer; in save it is `shown`.
  std::string_view path_;
};

// Evaluates the expression once and, on error, returns its error from the enclosing function,
// which must return a Result. The do/while wrapper makes it a single statement, so it works after
// a bare if, as on the memory schema line.
#define KELM_TRY(expression)                                      \
  do {                                                            \
    if (auto kelm_try_result = (expression); !kelm_try_result)    \
      return std::unexpected(std::move(kelm_try_result.error())); \
  } while (false)

// Writes the rows of everything into an open, empty database.
Result<void> write_rows(Writer& writer, const DeviceProfileReport& report,
                        const MemoryProfile* memory, const ProfileSaveOptions& options,
                        std::string_view path) {
  const DeviceProfile& profile = report.profile();
  // The clock converts counter ticks to nanoseconds for the sample rows below.
  const Result<internal::Clock> clock = internal::report_clock(report.clock_hz());
  if (!clock) return std::unexpected(clock.error());
  KELM_TRY(writer.exec(internal::SCHEMA));
  // Memory tables exist only in files saved with a memory profile.
  if (memory != nullptr) KELM_TRY(writer.exec(internal::MEMORY_SCHEMA));

  // The description rows first: the fingerprint covers them alone.
  Checksum description;
  {
    Result<Statement> insert = writer.prepare("INSERT INTO texts VALUES (?, ?)");
    if (!insert) return std::unexpected(insert.error());
    for (size_t id = 0; id < profile.text_count(); ++id) {
      const std::string_view text = profile.text(static_cast<uint32_t>(id));
      insert->bind(1, static_cast<int64_t>(id));
      insert->bind(2, text);
      // Values enter the checksum in the same order they are bound, so a reader can recompute it
      // row by row.
      description.add(static_cast<int64_t>(id));
      description.add(text);
      KELM_TRY(writer.done(insert->run()));
    }
  }
  {
    Result<Statement> insert = writer.prepare("INSERT INTO wide_values VALUES (?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    for (uint64_t id = 0; id < profile.wide_value_count(); ++id) {
      const kelm_runtime::ProfileWideValue value = profile.wide_value(id);
      // The wide value's form is stored as its underlying byte.
      const std::array<int64_t, 5> row{static_cast<int64_t>(id), static_cast<uint8_t>(value.form),
                                       as_stored(value.number), value.bytes, value.tile};
      for (size_t c = 0; c < row.size(); ++c) {
        insert->bind(static_cast<int>(c + 1), row[c]);
        description.add(row[c]);
      }
      KELM_TRY(writer.done(insert->run()));
    }
  }
  {
    Result<Statement> insert = writer.prepare("INSERT INTO profile_tiles VALUES (?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    for (size_t tile = 0; tile < profile.tile_count(); ++tile) {
      // Row: tile index, its logical tile and its step count.
      const std::array<int64_t, 3> row{static_cast<int64_t>(tile), profile.logical_tile(tile),
                                       static_cast<int64_t>(profile.steps(tile).size())};
      for (size_t c = 0; c < row.size(); ++c) {
        insert->bind(static_cast<int>(c + 1), row[c]);
        description.add(row[c]);
      }
      KELM_TRY(writer.done(insert->run()));
    }
  }
  {
    Result<Statement> insert = writer.prepare("INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    std::vector<unsigned char> metadata;
    static constexpr unsigned char NOTHING = 0;
    for (uint64_t id = 0; id < profile.step_count(); ++id) {
      const kelm_runtime::ProfileStepView step = kelm_runtime::ProfileStepView::at(&profile, id);
      const std::array<int64_t, 7> row{static_cast<int64_t>(id),
                                       static_cast<uint8_t>(step.kind()),
                                       step.local_index(),
                                       step.phase(),
                                       step.epoch(),
                                       step.operation_id(),
                                       step.kernel_id()};
      for (size_t c = 0; c < row.size(); ++c) {
        insert->bind(static_cast<int>(c + 1), row[c]);
        description.add(row[c]);
      }
      // Metadata becomes varint pairs of name and stored code. The buffer is cleared per step but
      // reused to avoid reallocating.
      metadata.clear();
      step.for_each_metadata_code([&](uint32_t name, uint32_t value) {
        put_varint(metadata, name);
        put_varint(metadata, stored_code(value));
      });
      // An empty blob needs a pointer, or SQLite stores NULL.
      insert->bind_blob(8, metadata.empty() ? std::span<const unsigned char>(&NOTHING, 0)
                                            : std::span<const unsigned char>(metadata));
      description.add(std::span<const unsigned char>(metadata));
      KELM_TRY(writer.done(insert->run()));
    }
  }
  // Taken before any sample row, so the fingerprint depends only on the description tables.
  const uint32_t description_crc = description.value();
  const uint64_t description_bytes = description.bytes();

  Checksum rows;
  uint64_t samples = 0;
  {
    Result<Statement> tiles = writer.prepare("INSERT INTO report_tiles VALUES (?, ?, ?, ?)");
    if (!tiles) return std::unexpected(tiles.error());
    for (size_t position = 0; position < report.tile_count(); ++position) {
      const std::array<int64_t, 4> row{
          static_cast<int64_t>(position), static_cast<int64_t>(report.profile_tile(position)),
          report.physical_tile(position), static_cast<int64_t>(report.steps(position).size())};
      for (size_t c = 0; c < row.size(); ++c) {
        tiles->bind(static_cast<int>(c + 1), row[c]);
        rows.add(row[c]);
      }
      KELM_TRY(writer.done(tiles->run()));
    }
    Result<Statement> insert = writer.prepare("INSERT INTO samples VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return std::unexpected(insert.error());
    // Each tile gets a fresh CounterReader, all starting from the same origin for this report's
    // source.
    const uint32_t origin = internal::counter_origin(internal::source_of(report));
    // Sample times are stored as signed 64-bit nanoseconds, so an end past 2^63 − 1 fails the
    // whole save instead of wrapping.
    constexpr auto LIMIT = static_cast<internal::uint128>(std::numeric_limits<int64_t>::max());
    for (size_t position = 0; position < report.tile_count(); ++position) {
      internal::CounterReader counters(origin);
      const std::span<const uint32_t> starts = report.start_cycles(position);
      const std::span<const uint32_t> ends = report.end_cycles(position);
      // Sample k of a tile belongs to the step at that tile's first step position plus k; a tile
      // without steps starts at 0.
      const uint64_t first_step =
          report.steps(position).size() == 0 ? 0 : report.steps(position)[0].position();
      for (size_t sample = 0; sample < starts.size(); ++sample) {
        const internal::uint128 start_ns = clock->nanoseconds(counters.read(starts[sample]));
        const internal::uint128 end_ns = clock->nanoseconds(counters.read(ends[sample]));
        if (end_ns > LIMIT) {
          return fail(fmt::format("cannot save {}: sample time beyond 2^63 ns", path));
        }
        // Row: global sample id, tile position, step id, raw start cycle, tick count, start ns and
        // duration ns. Example of the wrap: start 0xFFFFFFF0 and end 0x10 give a uint32 difference
        // of 0x20, so 32 ticks.
        const std::array<int64_t, 7> row{
            static_cast<int64_t>(samples), static_cast<int64_t>(position),
            static_cast<int64_t>(first_step + sample), starts[sample],
            // The counter wraps: the end is the start
            // plus these ticks, modulo 2^32.
            static_cast<uint32_t>(ends[sample] - starts[sample]), static_cast<int64_t>(start_ns),
            static_cast<int64_t>(end_ns - start_ns)};
        for (size_t c = 0; c < row.size(); ++c) {
          insert->bind(static_cast<int>(c + 1), row[c]);
          rows.add(row[c]);
        }
        KELM_TRY(writer.done(insert->run()));
        // Counts across all tiles, giving each sample a unique id and the total for the run row.
        ++samples;
      }
    }
  }
  // Region ids are global across tiles, like sample ids.
  uint64_t memory_regions = 0;
  if (memory != nullptr) {
    Result<Statement> head = writer.prepare("INSERT INTO memory_profile VALUES (?, ?)");
    if (!head) return std::unexpected(head.error());
    head->bind(1, memory->memory_base);
    head->bind(2, memory->memory_size);
    rows.add(memory->memory_base);
    rows.add(memory->memory_size);
    KELM_TRY(writer.done(head->run()));
    Result<Statement> tiles = writer.prepare("INSERT INTO memory_tiles VALUES (?, ?, ?, ?)");
    if (!tiles) return std::unexpected(tiles.error());
    Result<Statement> regions =
        writer.prepare("INSERT INTO memory_regions VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!regions) return std::unexpected(regions.error());
    for (size_t tile = 0; tile < memory->tiles.size(); ++tile) {
      const kelm_package::memory_profile::TileMemory& entry = memory->tiles[tile];
      const std::array<int64_t, 4> row{static_cast<int64_t>(tile), entry.logical_tile,
                                       entry.physical_tile,
                                       static_cast<int64_t>(entry.regions.size())};
      for (size_t c = 0; c < row.size(); ++c) {
        tiles->bind(static_cast<int>(c + 1), row[c]);
        rows.add(row[c]);
      }
      KELM_TRY(writer.done(tiles->run()));
      for (const kelm_package::memory_profile::MemoryRegion& region : entry.regions) {
        const std::array<int64_t, 4> numbers{static_cast<int64_t>(memory_regions),
                                             static_cast<int64_t>(tile), region.address,
                                             region.size};
        for (size_t c = 0; c < numbers.size(); ++c) {
          regions->bind(static_cast<int>(c + 1), numbers[c]);
          rows.add(numbers[c]);
        }
        regions->bind(5, region.category);
        regions->bind(6, region.name);
        rows.add(region.category);
        rows.add(region.name);
        // Absent tensors are stored as NULL, and the checksum records a null marker, so an absent
        // value cannot match any present one.
        if (region.tensor) {
          regions->bind(7, as_stored(*region.tensor));
          rows.add(as_stored(*region.tensor));
        } else {
          regions->bind_null(7);
          rows.add_null();
        }
        regions->bind(8, as_stored(region.live_from));
        regions->bind(9, as_stored(region.live_until));
        rows.add(as_stored(region.live_from));
        rows.add(as_stored(region.live_until));
        KELM_TRY(writer.done(regions->run()));
        ++memory_regions;
      }
    }
  }

  // Sixteen hex digits: the low 32 bits of the description byte count, then its CRC. Example:
  // 0x1234 bytes with CRC 0xabcd give "000012340000abcd".
  const std::string fingerprint =
      fmt::format("{:08x}{:08x}", static_cast<uint32_t>(description_bytes), description_crc);
  const std::string version(KELM_VERSION_STRING);
  const std::string saved_at = utc_now();
  // Order matters: indexes 7 and 8 go to run columns 1 and 2, and indexes 0 to 6 to columns 7 to
  // 13. −1 marks counts of a memory profile that was not saved.
  const std::array<int64_t, 9> counts{
      static_cast<int64_t>(profile.text_count()),
      static_cast<int64_t>(profile.wide_value_count()),
      static_cast<int64_t>(profile.tile_count()),
      static_cast<int64_t>(profile.step_count()),
      static_cast<int64_t>(samples),
      memory == nullptr ? -1 : static_cast<int64_t>(memory->tiles.size()),
      memory == nullptr ? -1 : static_cast<int64_t>(memory_regions),
      static_cast<int64_t>(report.clock_hz()),
      static_cast<int64_t>(report.tile_count())};
  // The rows checksum also covers the run row's own values, except the checksum column, in this
  // fixed order rather than column order.
  for (const int64_t count : counts) rows.add(count);
  rows.add(version);
  rows.add(saved_at);
  if (options.label) {
    rows.add(*options.label);
  } else {
    rows.add_null();
  }
  rows.add(fingerprint);
  // crc32_combine yields the CRC of the description stream followed by the rows stream from the
  // two CRCs and the second stream's length.
  const uint32_t checksum = static_cast<uint32_t>(
      crc32_combine(description_crc, rows.value(), static_cast<z_off_t>(rows.bytes())));

  Result<Statement> run =
      writer.prepare("INSERT INTO run VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!run) return std::unexpected(run.error());
  run->bind(1, counts[7]);
  run->bind(2, counts[8]);
  run->bind(3, version);
  run->bind(4, saved_at);
  if (options.label) {
    run->bind(5, *options.label);
  } else {
    run->bind_null(5);
  }
  run->bind(6, fingerprint);
  // Columns 7 to 13 take counts[0] to counts[6].
  for (int c = 0; c < 7; ++c) run->bind(7 + c, counts[static_cast<size_t>(c)]);
  run->bind(14, checksum);
  return writer.done(run->run());
}

// The clock is checked before any file exists, so an unusable clock rate leaves nothing on disk.
Result<void> save(const std::filesystem::path& path, const DeviceProfileReport& report,
                  const MemoryProfile* memory, const ProfileSaveOptions& options) {
  const std::string shown = path.string();
  if (const Result<internal::Clock> clock = internal::report_clock(report.clock_hz()); !clock) {
    return std::unexpected(clock.error());
  }
  TemporaryFile temporary;
  if (Result<void> created = temporary.create(path); !created) {
    return fail(fmt::format("cannot save {}: {}", shown, created.error().message));
  }
  {
    Database db;
    Writer writer(db, shown);
    // No create flag is needed because TemporaryFile already made the empty file. An empty vfs
    // option passes nullptr, selecting SQLite's default VFS.
    if (db.open(temporary.path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                options.vfs.empty() ? nullptr : options.vfs.c_str()) != SQLITE_OK) {
      return writer.failure();
    }
    // The temporary file is renamed only when complete, so SQLite needs no
    // journal of its own; no other connection ever sees it.
    KELM_TRY(
        writer.exec(fmt::format("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                                "PRAGMA locking_mode = EXCLUSIVE; PRAGMA cache_size = -16384; "
                                "PRAGMA page_size = 16384; "
                                "PRAGMA application_id = {}; PRAGMA user_version = {}; BEGIN;",
                                PROFILE_FILE_APPLICATION_ID, PROFILE_FILE_FORMAT)));
    KELM_TRY(write_rows(writer, report, memory, options, shown));
    KELM_TRY(writer.exec("COMMIT;"));
    // A failed close fails the save, and the temporary file is then removed instead of renamed.
    if (db.close() != SQLITE_OK) return fail(fmt::format("cannot save {}: closing failed", shown));
  }
  if (Result<void> renamed = temporary.rename_to(path); !renamed) {
    return fail(fmt::format("cannot save {}: {}", shown, renamed.error().message));
  }
  return {};
}

Result<void> save_records(const std::filesystem::path& path,
                          const kelm_package::ProfileReport& report, const MemoryProfile* memory,
                          const ProfileSaveOptions& options) {
  // Builds a profile from the sample records, then flattens every tile's start and end cycles into
  // two vectors in tile order. Each tile's profile_tile is its own index.
  const DeviceProfile profile = kelm_runtime::device_profile_of_samples(report.tiles);
  std::vector<DeviceProfileReport::TileCounters> tiles;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> ends;
  for (size_t tile = 0; tile < report.tiles.size(); ++tile) {
    tiles.push_back({.profile_tile = tile, .physical_tile = report.tiles[tile].physical_tile});
    for (const kelm_package::CycleSample& sample : report.tiles[tile].samples) {
      starts.push_back(sample.start_cycle);
      ends.push_back(sample.end_cycle);
    }
  }
  Result<DeviceProfileReport> compact = DeviceProfileReport::from_counters(
      profile, report.clock_hz, tiles, std::move(starts), std::move(ends));
  if (!compact) kelm_runtime::internal_error(compact.error().message);
  return save(path, *compact, memory, options);
}

}  // namespace

// Without a memory profile, no memory tables are created and their counts are stored as −1.
Result<void> save_profile(const std::filesystem::path& path, const DeviceProfileReport& report,
                          const ProfileSaveOptions& options) {
  return save(path, report, nullptr, options);
}
Result<void> save_profile(const std::filesystem::path& path, const DeviceProfileReport& report,
                          const MemoryProfile& memory, const ProfileSaveOptions& options) {
  return save(path, report, &memory, options);
}
Result<void> save_profile(const std::filesystem::path& path,
                          const kelm_package::ProfileReport& report,
                          const ProfileSaveOptions& options) {
  return save_records(path, report, nullptr, options);
}
Result<void> save_profile(const std::filesystem::path& path,
                          const kelm_package::ProfileReport& report, const MemoryProfile& memory,
                          const ProfileSaveOptions& options) {
  return save_records(path, report, &memory, options);
}

}  // namespace kelm_report
