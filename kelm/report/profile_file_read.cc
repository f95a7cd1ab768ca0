// Opening profile files (profile_file.h). Every value is read with its type
// and range checked, every id against its position, and every row into the
// checksum, so that a changed file gives an error rather than another report.
#include <sqlite3.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/internal/profile_file_format.h"
#include "kelm/report/internal/sqlite.h"
#include "kelm/report/profile_file.h"
#include "kelm/runtime/profiling/device_profile_assembly.h"

namespace kelm_report {

using internal::Checksum;
using internal::Database;
using internal::Statement;
using kelm_runtime::DeviceProfile;
using kelm_runtime::DeviceProfileReport;
using kelm_runtime::fail;
using kelm_runtime::Result;

namespace {

// The 16 bytes at the start of every SQLite database file, including the trailing zero byte, which
// the explicit length keeps in the view.
constexpr std::string_view SQLITE_MAGIC{"SQLite format 3\0", 16};
// Each bound is the largest value of the type a column is later cast to, so a value that passes
// integer() fits its cast.
constexpr int64_t U16 = std::numeric_limits<uint16_t>::max();
constexpr int64_t U32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t I64 = std::numeric_limits<int64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Reads `size` bytes from offset `at` as one big-endian number, the byte order of SQLite header
// fields. For example, bytes 0x10 0x00 at offset 16 with size 2 give 4096. Callers pass sizes up
// to 4, and check_header reads fields only after it has made sure that 100 bytes are there.
uint32_t big_endian(std::span<const unsigned char> bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The checks that need only the file's first 100 bytes and its size.
Result<void> check_header(std::string_view path, std::span<const unsigned char> header,
                          uint64_t size) {
  // This is tested before the magic so that an empty file gets its own message instead of "not an
  // SQLite database".
  if (size == 0) return fail(fmt::format("{}: the file is empty, not a profile file", path));
  // A read shorter than 100 bytes cannot hold an SQLite header, so it fails here before any field
  // is read.
  if (header.size() < 100 ||
      std::memcmp(header.data(), SQLITE_MAGIC.data(), SQLITE_MAGIC.size()) != 0) {
    return fail(fmt::format("{}: not a profile file (not an SQLite database)", path));
  }
  // The page count in the header is valid when its change counter matches
  // the "version valid for" field.
  uint64_t page_size = big_endian(header, 16, 2);
  // SQLite stores a page size of 65536 as 1, because the two-byte field cannot hold 65536.
  if (page_size == 1) page_size = 65536;
  const uint64_t pages = big_endian(header, 28, 4);
  // Offset 24 holds the change counter and offset 92 the version-valid-for number. A zero page
  // count is not trusted. Example: 4096-byte pages and a count of 10 need 40960 bytes, so a
  // 30000-byte file fails as truncated. A file larger than the product passes.
  if (big_endian(header, 24, 4) == big_endian(header, 92, 4) && pages != 0 &&
      size < page_size * pages) {
    return fail(
        fmt::format("{}: the file is truncated ({} of {} bytes)", path, size, page_size * pages));
  }
  return {};
}

}  // namespace

// Reads one opened database into a ProfileFile (a friend of it).
struct ProfileFileReader {
  // Borrowed, not owned: the caller's Database must outlive read().
  Database& db;
  // Used only as the prefix of every error message.
  std::string path;
  std::string problem;  // the first schema problem met by a column read
  // A CRC and byte count over the texts, wide values, profile tiles and steps. read() swaps it
  // with `rows`, so the same add calls feed whichever checksum is current.
  Checksum description;
  // The checksum that row() and the loops in read() add to. It holds the description rows while
  // those are read, and every other row afterwards.
  Checksum rows;

  // The message comes from db.message(), so it describes the database's latest error.
  std::unexpected<kelm_runtime::Error> damaged() const {
    return fail(fmt::format("{}: the file is damaged: {}", path, db.message()));
  }
  std::unexpected<kelm_runtime::Error> schema(std::string_view what) const {
    return fail(fmt::format("{}: the file breaks the profile schema: {}", path, what));
  }
  // A failed prepare or step: a missing table or column breaks the schema,
  // anything else is damage that SQLite found.
  std::unexpected<kelm_runtime::Error> sqlite_failure() const {
    // Masking to the low byte turns an extended result code into its primary code, so every
    // SQLITE_ERROR variant is handled alike. For example, "no such table" from a prepare is
    // SQLITE_ERROR and becomes a schema error, while SQLITE_CORRUPT becomes damage.
    const int code = sqlite3_errcode(db.get()) & 0xFF;
    if (code == SQLITE_ERROR) return schema(db.message());
    return damaged();
  }

  // A column that must be an integer in [low, high].
  int64_t integer(const Statement& row, int column, std::string_view table, int64_t low,
                  int64_t high) {
    // A wrong type or range is only noted, and `low` is returned as a placeholder. Callers can
    // then read a whole row and call checked() once before using any value. Column numbers in
    // messages are one-based.
    if (row.type(column) != SQLITE_INTEGER) {
      note(fmt::format("{}: column {} is not an integer", table, column + 1));
      return low;
    }
    const int64_t value = row.int64(column);
    // Example: a wide_values form of 4 against [0, 3] is noted as out of range and read as 0.
    if (value < low || value > high) {
      note(fmt::format("{}: column {} holds {}, out of range", table, column + 1, value));
      return low;
    }
    return value;
  }
  std::string_view text(const Statement& row, int column, std::string_view table) {
    // Any other type, NULL included, is noted and read as an empty view.
    if (row.type(column) != SQLITE_TEXT) {
      note(fmt::format("{}: column {} is not a text", table, column + 1));
      return {};
    }
    return row.text(column);
  }
  void note(std::string message) {
    // Only the first problem is kept, so the error names the earliest bad column.
    if (problem.empty()) problem = std::move(message);
  }

  // A failed prepare, for example a query naming a missing column, goes through sqlite_failure()
  // and becomes a schema error.
  Result<Statement> select(std::string_view sql) {
    Statement statement(db, sql);
    if (!statement.ok()) return sqlite_failure();
    return statement;
  }
  // Steps to the next row: true on a row, false at the end, an error else.
  Result<bool> next(Statement& statement) {
    const int rc = statement.step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_failure();
  }
  // Steps to the row with id `expected` of `table`, which must be there.
  Result<void> row(Statement& statement, std::string_view table, int64_t expected) {
    // read() passes expected ids 0, 1, 2 and so on, and every query orders by id, so a duplicate
    // shows up as a smaller id and a gap as a larger one. Example: ids 0, 1, 1 give "row 1 appears
    // twice"; ids 0, 2 give "row 1 is missing". The id itself goes into the current checksum.
    Result<bool> more = next(statement);
    if (!more) return std::unexpected(more.error());
    if (!*more) return schema(fmt::format("{} row {} is missing", table, expected));
    if (statement.type(0) != SQLITE_INTEGER) {
      return schema(fmt::format("{}: column 1 is not an integer", table));
    }
    const int64_t id = statement.int64(0);
    if (id < expected) return schema(fmt::format("{} row {} appears twice", table, id));
    if (id > expected) return schema(fmt::format("{} row {} is missing", table, expected));
    rows.add(id);
    return {};
  }
  // Called once the expected number of rows has been read; any further row means the table holds
  // more rows than the run row says.
  Result<void> end(Statement& statement, std::string_view table, int64_t count) {
    Result<bool> more = next(statement);
    if (!more) return std::unexpected(more.error());
    if (*more) return schema(fmt::format("{} holds more than {} rows", table, count));
    return {};
  }
  // Called after each row's column reads, so no placeholder from integer() or text() is ever used.
  Result<void> checked() {
    if (!problem.empty()) return schema(problem);
    return {};
  }

  Result<ProfileFile> read();
};

// The error is moved out into the enclosing function's return. The do/while lets the macro stand
// as one statement, for example after an if.
#define KELM_TRY(expression)                                      \
  do {                                                            \
    if (auto kelm_try_result = (expression); !kelm_try_result)    \
      return std::unexpected(std::move(kelm_try_result.error())); \
  } while (false)

Result<ProfileFile> ProfileFileReader::read() {
  {
    Result<Statement> pragma = select("PRAGMA application_id");
    if (!pragma) return damaged();
    Result<bool> got = next(*pragma);
    if (!got) return damaged();
    // A missing row or any other id means the database belongs to another application.
    if (!*got || pragma->int64(0) != PROFILE_FILE_APPLICATION_ID) {
      return fail(
          fmt::format("{}: not a profile file (an SQLite database of another application)", path));
    }
    Result<Statement> version = select("PRAGMA user_version");
    if (!version) return damaged();
    got = next(*version);
    if (!got || !*got) return damaged();
    // A newer format is refused with both version numbers in the message. A version below 1 is
    // treated as a schema break.
    if (version->int64(0) > PROFILE_FILE_FORMAT) {
      return fail(fmt::format("{}: profile file format {} is newer than this library reads ({})",
                              path, version->int64(0), PROFILE_FILE_FORMAT));
    }
    if (version->int64(0) < 1) {
      return schema(fmt::format("unknown format version {}", version->int64(0)));
    }
  }

  ProfileFile file;
  // The run's row: its counts say what the other tables hold.
  Result<Statement> run = select(
      "SELECT clock_hz, tile_count, library_version, saved_at, label, fingerprint, texts, "
      "wide_values, profile_tiles, steps, samples, memory_tiles, memory_regions, checksum "
      "FROM run");
  if (!run) return std::unexpected(run.error());
  {
    Result<bool> got = next(*run);
    if (!got) return std::unexpected(got.error());
    if (!*got) return schema("run has no row");
  }
  // clock_hz must be at least 1; tile_count may be 0.
  const int64_t clock_hz = integer(*run, 0, "run", 1, I64);
  const int64_t tile_count = integer(*run, 1, "run", 0, I64);
  const std::string version(text(*run, 2, "run"));
  const std::string saved_at(text(*run, 3, "run"));
  std::optional<std::string> label;
  // NULL means no label. Any other non-text type goes through text() and is noted.
  if (run->type(4) != SQLITE_NULL) label = std::string(text(*run, 4, "run"));
  const std::string fingerprint(text(*run, 5, "run"));
  // In column order, the counts are texts, wide_values, profile_tiles, steps, samples,
  // memory_tiles and memory_regions. Only the two memory counts (c >= 5) may be -1, which marks a
  // file without a memory profile.
  std::array<int64_t, 7> counts{};
  for (size_t c = 0; c < counts.size(); ++c) {
    counts[c] = integer(*run, static_cast<int>(6 + c), "run", c >= 5 ? -1 : 0, I64);
  }
  // The stored checksum is a CRC-32, so it must fit in 32 bits.
  const int64_t checksum = integer(*run, 13, "run", 0, U32);
  // Column problems are reported before a second run row is looked for.
  KELM_TRY(checked());
  KELM_TRY(end(*run, "run", 1));
  const auto [texts, wide_values, profile_tiles, steps, samples, memory_tiles, memory_regions] =
      counts;
  // Either both memory counts are -1 or neither is; a single -1 breaks the run row.
  if ((memory_tiles < 0) != (memory_regions < 0)) return schema("run: memory counts disagree");

  kelm_runtime::DeviceProfileAssembly assembly;
  // The reservations are capped so that huge counts in the run row cannot force a large allocation
  // before any row confirms them. For example, a texts count of 2^40 reserves only 2^20 texts.
  assembly.reserve(static_cast<uint64_t>(std::min<int64_t>(texts, 1 << 20)),
                   static_cast<uint64_t>(std::min<int64_t>(steps, 1 << 26)),
                   static_cast<uint64_t>(std::min<int64_t>(wide_values, 1 << 24)));
  // The description rows go into their own checksum, which is also the
  // fingerprint.
  std::swap(rows, description);
  {
    // Text ids are positions: the i-th row must have id i, and the assembly receives the texts in
    // that order.
    Result<Statement> select_texts = select("SELECT id, text FROM texts ORDER BY id");
    if (!select_texts) return std::unexpected(select_texts.error());
    for (int64_t id = 0; id < texts; ++id) {
      KELM_TRY(row(*select_texts, "texts", id));
      const std::string_view value = text(*select_texts, 1, "texts");
      KELM_TRY(checked());
      rows.add(value);
      assembly.add_text(value);
    }
    KELM_TRY(end(*select_texts, "texts", texts));
  }
  {
    Result<Statement> select_wide =
        select("SELECT id, form, number, bytes, tile FROM wide_values ORDER BY id");
    if (!select_wide) return std::unexpected(select_wide.error());
    for (int64_t id = 0; id < wide_values; ++id) {
      KELM_TRY(row(*select_wide, "wide_values", id));
      // Form is limited to 0..3 before it is cast to the Form enum.
      const int64_t form = integer(*select_wide, 1, "wide_values", 0, 3);
      const int64_t number = integer(*select_wide, 2, "wide_values", I64_MIN, I64);
      const int64_t bytes = integer(*select_wide, 3, "wide_values", 0, U32);
      const int64_t tile = integer(*select_wide, 4, "wide_values", 0, U16);
      KELM_TRY(checked());
      // The four columns go into the checksum in column order. Reordering these adds would change
      // every computed checksum.
      for (const int64_t value : {form, number, bytes, tile}) rows.add(value);
      // The number is stored signed and cast back, so the full int64 range is accepted. For
      // example, -1 becomes 18446744073709551615.
      assembly.add_wide_value({.number = static_cast<uint64_t>(number),
                               .bytes = static_cast<uint32_t>(bytes),
                               .tile = static_cast<uint16_t>(tile),
                               .form = static_cast<kelm_runtime::ProfileWideValue::Form>(form)});
    }
    KELM_TRY(end(*select_wide, "wide_values", wide_values));
  }
  // A prefix sum: entry i is the first step id of profile tile i, and the last entry is the total.
  // Example: step counts 3, 0 and 1 give 0, 3, 3, 4.
  std::vector<uint64_t> tile_first_step;  // per profile tile, and the end
  std::vector<uint16_t> logical_tiles;
  {
    Result<Statement> select_tiles =
        select("SELECT id, logical_tile, step_count FROM profile_tiles ORDER BY id");
    if (!select_tiles) return std::unexpected(select_tiles.error());
    tile_first_step.push_back(0);
    for (int64_t id = 0; id < profile_tiles; ++id) {
      KELM_TRY(row(*select_tiles, "profile_tiles", id));
      const int64_t logical = integer(*select_tiles, 1, "profile_tiles", 0, U16);
      const int64_t step_count = integer(*select_tiles, 2, "profile_tiles", 0, I64);
      KELM_TRY(checked());
      rows.add(logical);
      rows.add(step_count);
      logical_tiles.push_back(static_cast<uint16_t>(logical));
      tile_first_step.push_back(tile_first_step.back() + static_cast<uint64_t>(step_count));
      // Every partial sum stays at or below `steps`, so adding the next step_count (at most
      // 2^63-1) cannot overflow 64 bits.
      if (tile_first_step.back() > static_cast<uint64_t>(steps)) {
        return schema(fmt::format("profile tiles hold more than the {} steps of the run", steps));
      }
    }
    KELM_TRY(end(*select_tiles, "profile_tiles", profile_tiles));
    // The sums must equal the run's step count, so the step loop below reads each step row exactly
    // once.
    if (tile_first_step.back() != static_cast<uint64_t>(steps)) {
      return schema(
          fmt::format("profile tiles hold {} steps, the run {}", tile_first_step.back(), steps));
    }
  }
  {
    Result<Statement> select_steps = select(
        "SELECT id, kind, local_index, phase, epoch, operation, kernel, metadata FROM steps "
        "ORDER BY id");
    if (!select_steps) return std::unexpected(select_steps.error());
    // Reused across steps and cleared before each one.
    std::vector<DeviceProfile::EntryCode> entries;
    int64_t id = 0;
    // Steps are read tile by tile: tile t owns step ids tile_first_step[t] up to
    // tile_first_step[t+1]. add_tile is called before that tile's steps.
    for (size_t tile = 0; tile < logical_tiles.size(); ++tile) {
      assembly.add_tile(logical_tiles[tile]);
      for (; static_cast<uint64_t>(id) < tile_first_step[tile + 1]; ++id) {
        Statement& step = *select_steps;
        KELM_TRY(row(step, "steps", id));
        std::array<int64_t, 6> fields{};
        // fields[0] is the kind, limited to 0..3. fields[1] to fields[5] are local_index, phase,
        // epoch, operation and kernel, each 32-bit.
        fields[0] = integer(step, 1, "steps", 0, 3);
        for (int c = 2; c <= 6; ++c)
          fields[static_cast<size_t>(c - 1)] = integer(step, c, "steps", 0, U32);
        // NULL or text metadata is a schema problem; only a blob is accepted.
        if (step.type(7) != SQLITE_BLOB) note("steps: column 8 is not a blob");
        KELM_TRY(checked());
        for (const int64_t value : fields) rows.add(value);
        const std::span<const unsigned char> metadata = step.blob(7);
        rows.add(metadata);
        entries.clear();
        // Metadata is a run of varint pairs: a name, then a value whose low two bits are its form
        // and whose remaining bits are its payload. get_varint advances `at`, so the loop ends
        // when the blob is used up. A truncated pair, a name over 32 bits or a payload wider than
        // PROFILE_VALUE_PAYLOAD_MASK fails the step.
        for (size_t at = 0; at < metadata.size();) {
          const std::optional<uint64_t> name = internal::get_varint(metadata, at);
          const std::optional<uint64_t> value =
              name ? internal::get_varint(metadata, at) : std::nullopt;
          if (!value || *name > static_cast<uint64_t>(U32) ||
              (*value >> 2) > kelm_runtime::PROFILE_VALUE_PAYLOAD_MASK) {
            return schema(fmt::format("step {} has unreadable metadata", id));
          }
          // The form moves up to PROFILE_VALUE_FORM_SHIFT and the payload stays in the low bits.
          // Example: a stored value of 13 (binary 1101) has form 1 and payload 3, and becomes (1
          // << shift) | 3.
          entries.push_back(
              {static_cast<uint32_t>(*name),
               static_cast<uint32_t>((*value & 3) << kelm_runtime::PROFILE_VALUE_FORM_SHIFT) |
                   static_cast<uint32_t>(*value >> 2)});
        }
        assembly.add_step({.kind = static_cast<kelm_package::ProfileStepKind>(fields[0]),
                           .local_index = static_cast<uint32_t>(fields[1]),
                           .phase = static_cast<uint32_t>(fields[2]),
                           .epoch = static_cast<uint32_t>(fields[3]),
                           .operation = static_cast<uint32_t>(fields[4]),
                           .kernel = static_cast<uint32_t>(fields[5])},
                          entries);
      }
    }
    KELM_TRY(end(*select_steps, "steps", steps));
  }
  Result<DeviceProfile> profile = std::move(assembly).finish();
  // Any error from the assembly counts as a schema break.
  if (!profile) return schema(profile.error().message);
  file.profile_ = std::make_unique<DeviceProfile>(std::move(*profile));
  // The description CRC and byte count are taken after the last step. Swapping back puts the
  // untouched empty checksum in `rows` for the remaining tables.
  const uint32_t description_crc = rows.value();
  const uint64_t description_bytes = rows.bytes();
  std::swap(rows, description);

  std::vector<DeviceProfileReport::TileCounters> report_tiles;
  {
    Result<Statement> select_tiles = select(
        "SELECT position, profile_tile, physical_tile, sample_count FROM report_tiles "
        "ORDER BY position");
    if (!select_tiles) return std::unexpected(select_tiles.error());
    // Each report position must name a profile tile in [0, profile_tiles - 1]. When profile_tiles
    // is 0 the range is [0, -1], so any report tile fails.
    for (int64_t position = 0; position < tile_count; ++position) {
      KELM_TRY(row(*select_tiles, "report_tiles", position));
      const int64_t profile_tile = integer(*select_tiles, 1, "report_tiles", 0, profile_tiles - 1);
      const int64_t physical = integer(*select_tiles, 2, "report_tiles", 0, U32);
      const int64_t sample_count = integer(*select_tiles, 3, "report_tiles", 0, I64);
      KELM_TRY(checked());
      for (const int64_t value : {profile_tile, physical, sample_count}) rows.add(value);
      const auto tile = static_cast<size_t>(profile_tile);
      const uint64_t step_count = tile_first_step[tile + 1] - tile_first_step[tile];
      // Each step of a tile has one sample, so sample_count must equal that tile's step count. The
      // same profile tile may appear at several positions.
      if (static_cast<uint64_t>(sample_count) != step_count) {
        return schema(fmt::format("report position {} holds {} samples for {} steps", position,
                                  sample_count, step_count));
      }
      report_tiles.push_back(
          {.profile_tile = tile, .physical_tile = static_cast<uint32_t>(physical)});
    }
    KELM_TRY(end(*select_tiles, "report_tiles", tile_count));
  }
  std::vector<uint32_t> starts;
  std::vector<uint32_t> ends;
  {
    // The expected sample total is the sum of the step counts of each position's profile tile, and
    // it is checked before any sample is read. Example: positions naming tiles with 3, 0, 1 and 2
    // steps expect 6 samples.
    uint64_t expected = 0;
    for (const auto& tile : report_tiles) {
      expected += tile_first_step[tile.profile_tile + 1] - tile_first_step[tile.profile_tile];
    }
    if (expected != static_cast<uint64_t>(samples)) {
      return schema(fmt::format("report positions hold {} samples, the run {}", expected, samples));
    }
    starts.reserve(expected);
    ends.reserve(expected);
    Result<Statement> select_samples = select(
        "SELECT id, position, step, start_cycle, cycles, start_ns, dur_ns FROM samples "
        "ORDER BY id");
    if (!select_samples) return std::unexpected(select_samples.error());
    int64_t id = 0;
    // Samples are ordered by position, then by step within that position's tile. Their ids run on
    // across all positions.
    for (size_t position = 0; position < report_tiles.size(); ++position) {
      const uint64_t first = tile_first_step[report_tiles[position].profile_tile];
      const uint64_t last = tile_first_step[report_tiles[position].profile_tile + 1];
      for (uint64_t step = first; step < last; ++step, ++id) {
        Statement& sample = *select_samples;
        KELM_TRY(row(sample, "samples", id));
        const auto at = static_cast<int64_t>(position);
        const auto step_id = static_cast<int64_t>(step);
        // Because low equals high, any stored position or step other than the expected one is
        // noted.
        const int64_t stored_position = integer(sample, 1, "samples", at, at);
        const int64_t stored_step = integer(sample, 2, "samples", step_id, step_id);
        const int64_t start = integer(sample, 3, "samples", 0, U32);
        const int64_t cycles = integer(sample, 4, "samples", 0, U32);
        const int64_t start_ns = integer(sample, 5, "samples", 0, I64);
        const int64_t dur_ns = integer(sample, 6, "samples", I64_MIN, I64);
        KELM_TRY(checked());
        for (const int64_t value :
             {stored_position, stored_step, start, cycles, start_ns, dur_ns}) {
          rows.add(value);
        }
        starts.push_back(static_cast<uint32_t>(start));
        // start + cycles is added in int64 and then truncated to 32 bits, so the end keeps the
        // counter's wrap. Example: start 0xFFFFFF00 and 0x200 cycles give an end of 0x100.
        ends.push_back(static_cast<uint32_t>(start + cycles));
      }
    }
    KELM_TRY(end(*select_samples, "samples", samples));
  }
  // A count of 0 or more means the file has a memory profile; otherwise both counts are -1.
  if (memory_tiles >= 0) {
    kelm_package::memory_profile::MemoryProfile memory;
    Result<Statement> head = select("SELECT memory_base, memory_size FROM memory_profile");
    if (!head) return std::unexpected(head.error());
    Result<bool> got = next(*head);
    if (!got) return std::unexpected(got.error());
    if (!*got) return schema("memory_profile has no row");
    // These casts run before checked(), but on any noted problem checked() returns before memory
    // is used.
    memory.memory_base = static_cast<uint32_t>(integer(*head, 0, "memory_profile", 0, U32));
    memory.memory_size = static_cast<uint32_t>(integer(*head, 1, "memory_profile", 0, U32));
    KELM_TRY(checked());
    rows.add(memory.memory_base);
    rows.add(memory.memory_size);
    KELM_TRY(end(*head, "memory_profile", 1));
    // Both statements are prepared first and stepped together: each memory tile row is followed by
    // its region_count rows from memory_regions. Region ids run on across all tiles.
    Result<Statement> tiles = select(
        "SELECT id, logical_tile, physical_tile, region_count FROM memory_tiles ORDER BY id");
    if (!tiles) return std::unexpected(tiles.error());
    Result<Statement> regions = select(
        "SELECT id, tile, address, size, category, name, tensor, live_from, live_until "
        "FROM memory_regions ORDER BY id");
    if (!regions) return std::unexpected(regions.error());
    int64_t region_id = 0;
    for (int64_t tile = 0; tile < memory_tiles; ++tile) {
      KELM_TRY(row(*tiles, "memory_tiles", tile));
      kelm_package::memory_profile::TileMemory entry;
      entry.logical_tile = static_cast<uint16_t>(integer(*tiles, 1, "memory_tiles", 0, U16));
      entry.physical_tile = static_cast<uint16_t>(integer(*tiles, 2, "memory_tiles", 0, U16));
      const int64_t region_count = integer(*tiles, 3, "memory_tiles", 0, memory_regions);
      KELM_TRY(checked());
      for (const int64_t value :
           {int64_t{entry.logical_tile}, int64_t{entry.physical_tile}, region_count}) {
        rows.add(value);
      }
      // region_id and region_count are each at most memory_regions, so the sum cannot overflow.
      // This keeps the regions of all tiles within the run's count.
      if (region_id + region_count > memory_regions) {
        return schema(
            fmt::format("memory tiles hold more than the {} regions of the run", memory_regions));
      }
      entry.regions.reserve(static_cast<size_t>(region_count));
      for (int64_t r = 0; r < region_count; ++r, ++region_id) {
        Statement& region = *regions;
        KELM_TRY(row(region, "memory_regions", region_id));
        // Each region must name the tile currently being read as its owner.
        const int64_t owner = integer(region, 1, "memory_regions", tile, tile);
        kelm_package::memory_profile::MemoryRegion value;
        value.address = static_cast<uint32_t>(integer(region, 2, "memory_regions", 0, U32));
        value.size = static_cast<uint32_t>(integer(region, 3, "memory_regions", 0, U32));
        value.category = text(region, 4, "memory_regions");
        value.name = text(region, 5, "memory_regions");
        // A NULL tensor leaves the optional empty.
        if (region.type(6) != SQLITE_NULL) {
          value.tensor = static_cast<uint64_t>(integer(region, 6, "memory_regions", I64_MIN, I64));
        }
        // These are stored signed and cast back, so the largest uint64 round-trips through -1.
        value.live_from = static_cast<uint64_t>(integer(region, 7, "memory_regions", I64_MIN, I64));
        value.live_until =
            static_cast<uint64_t>(integer(region, 8, "memory_regions", I64_MIN, I64));
        KELM_TRY(checked());
        for (const int64_t number : {owner, int64_t{value.address}, int64_t{value.size}}) {
          rows.add(number);
        }
        rows.add(value.category);
        rows.add(value.name);
        // An absent tensor goes in as a null, matching the NULL column it was read from.
        if (value.tensor) {
          rows.add(static_cast<int64_t>(*value.tensor));
        } else {
          rows.add_null();
        }
        rows.add(static_cast<int64_t>(value.live_from));
        rows.add(static_cast<int64_t>(value.live_until));
        entry.regions.push_back(std::move(value));
      }
      memory.tiles.push_back(std::move(entry));
    }
    // Region rows that no tile claims are left over here, so end() on memory_regions reports them
    // as extra rows.
    KELM_TRY(end(*tiles, "memory_tiles", memory_tiles));
    KELM_TRY(end(*regions, "memory_regions", memory_regions));
    file.memory_ = std::move(memory);
  }

  // The run's own fields close the checksum, as saving wrote them.
  for (const int64_t count : counts) rows.add(count);
  // These close the checksum after every table row, in the order the counts are listed above.
  rows.add(clock_hz);
  rows.add(tile_count);
  rows.add(version);
  rows.add(saved_at);
  if (label) {
    rows.add(*label);
  } else {
    rows.add_null();
  }
  rows.add(fingerprint);
  // crc32_combine joins the description CRC with the CRC of all later rows, given the later rows'
  // byte length. The result is the CRC of both byte sequences read as one.
  const auto computed = static_cast<uint32_t>(
      crc32_combine(description_crc, rows.value(), static_cast<z_off_t>(rows.bytes())));
  // A checksum mismatch is reported as damage, not as a schema break.
  if (computed != static_cast<uint32_t>(checksum)) {
    return fail(fmt::format("{}: the file is damaged: its checksum does not match its rows", path));
  }
  // The fingerprint is 16 hex digits: the low 32 bits of the description byte count, then the
  // description CRC. Example: 300 bytes with CRC 0x1234abcd give "0000012c1234abcd". It covers
  // only texts, wide values, tiles and steps, so runs of the same program share it.
  if (fingerprint !=
      fmt::format("{:08x}{:08x}", static_cast<uint32_t>(description_bytes), description_crc)) {
    return schema("the fingerprint does not match the step descriptions");
  }

  // The report is built last, from the profile and the 32-bit sample boundaries; any error it
  // gives is a schema break.
  Result<DeviceProfileReport> report =
      DeviceProfileReport::from_counters(*file.profile_, static_cast<uint64_t>(clock_hz),
                                         report_tiles, std::move(starts), std::move(ends));
  if (!report) return schema(report.error().message);
  file.report_ = std::move(*report);
  file.run_ = {.clock_hz = static_cast<uint64_t>(clock_hz),
               .tile_count = static_cast<uint64_t>(tile_count),
               .samples = static_cast<uint64_t>(samples),
               .library_version = version,
               .saved_at = saved_at,
               .label = label,
               .fingerprint = fingerprint,
               .has_memory_profile = memory_tiles >= 0};
  return file;
}

Result<ProfileFile> open_profile(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat status{};
  // stat is called before SQLite opens anything, so a missing path or one that is not a regular
  // file gets a clear message.
  if (::stat(shown.c_str(), &status) != 0) {
    if (errno == ENOENT) return fail(fmt::format("{}: no such file", shown));
    return fail(fmt::format("{}: {}", shown, std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) return fail(fmt::format("{}: not a regular file", shown));
  std::array<unsigned char, 100> header{};
  size_t got = 0;
  {
    // Up to 100 bytes are read, and gcount says how many arrived. A shorter file hands
    // check_header fewer bytes, and check_header rejects it.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("{}: cannot read the file", shown));
    in.read(reinterpret_cast<char*>(header.data()), header.size());
    got = static_cast<size_t>(in.gcount());
  }
  KELM_TRY(
      check_header(shown, std::span(header.data(), got), static_cast<uint64_t>(status.st_size)));
  Database db;
  // The file is opened read-only, so opening it cannot change it.
  if (db.open(shown, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    return fail(fmt::format("{}: cannot open the file: {}", shown, db.message()));
  }
  ProfileFileReader reader{.db = db, .path = shown, .problem = {}, .description = {}, .rows = {}};
  return reader.read();
}

// Runs the same checks on a database held in memory; `name` appears only in messages.
Result<ProfileFile> open_profile_bytes(std::span<const unsigned char> bytes,
                                       std::string_view name) {
  const std::string shown(name);
  KELM_TRY(
      check_header(shown, bytes.subspan(0, std::min<size_t>(bytes.size(), 100)), bytes.size()));
  Database db;
  if (db.open_bytes(bytes) != SQLITE_OK) {
    return fail(fmt::format("{}: cannot open the file: {}", shown, db.message()));
  }
  ProfileFileReader reader{.db = db, .path = shown, .problem = {}, .description = {}, .rows = {}};
  return reader.read();
}

}  // namespace kelm_report
