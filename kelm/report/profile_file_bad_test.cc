// Bad profile files, each with its own error, and saves that fail.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "kelm/report/profile_file.h"

namespace kelm_report {
namespace {

namespace fs = std::filesystem;
using kelm_package::CycleSample;
using kelm_package::ProfileReport;
using kelm_package::ProfileStepKind;
using kelm_package::memory_profile::MemoryProfile;

class BadProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ =
        fs::temp_directory_path() / fmt::format("kelm_bad_profile_{}_{}", getpid(), info->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code forms keep teardown from throwing, and write permission is given back to the
    // folder first so that removal is not stopped by a test that took it away.
    fs::permissions(folder_, fs::perms::owner_all, ignored);
    fs::remove_all(folder_, ignored);
  }
  fs::path path(std::string_view name) const { return folder_ / name; }
  fs::path folder_;
};

// Two report positions, physical tiles 3 and 4, with three samples and one. Every step carries the
// same two metadata entries, one of them a non-ASCII text that a test later finds in the saved
// file's raw bytes. Only compute steps get a kernel name.
ProfileReport small_report() {
  const auto sample = [](ProfileStepKind kind, uint32_t phase, const char* name, uint32_t start,
                         uint32_t end) {
    return CycleSample{.step = {.local_index = 0,
                                .phase = phase,
                                .epoch = 0,
                                .operation = name,
                                .kind = kind,
                                .kernel = kind == ProfileStepKind::Compute ? name : "",
                                .metadata = {{"note", "Ωmega unique text"}, {"n", "12"}}},
                       .start_cycle = start,
                       .end_cycle = end};
  };
  // At 1 GHz one cycle is one nanosecond, so gemm_f16, from cycle 10 to 50, lasts 40 ns.
  return {.clock_hz = 1'000'000'000,
          .tiles = {{.physical_tile = 3,
                     .samples = {sample(ProfileStepKind::Compute, 1, "gemm_f16", 10, 50),
                                 sample(ProfileStepKind::Synchronization, 2, "sync", 50, 60),
                                 sample(ProfileStepKind::Exchange, 2, "exchange", 60, 90)}},
                    {.physical_tile = 4,
                     .samples = {sample(ProfileStepKind::Compute, 1, "gelu_f16", 12, 40)}}}};
}

// One tile with one region whose live_until is the largest uint64_t. That is above 2^63 - 1, so
// the file keeps it as a negative signed integer, and it must still read back equal.
MemoryProfile small_memory() {
  return {.memory_base = 0x4C000,
          .memory_size = 0x9C000,
          .tiles = {{.logical_tile = 0,
                     .physical_tile = 3,
                     .regions = {{.address = 0x50000,
                                  .size = 128,
                                  .category = "home",
                                  .name = "weights",
                                  .tensor = 1,
                                  .live_from = 0,
                                  .live_until = std::numeric_limits<uint64_t>::max()}}}}};
}

std::vector<char> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const fs::path& file, const std::vector<char>& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opening with SQLITE_OPEN_CREATE makes a fresh database on a missing path. ASSERT_EQ returns from
// run_sql only, not from the calling test.
void run_sql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "") << " in " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// Replaces `table` by a plain copy without its key or types, then runs `sql`
// on the copy (named `table` again).
std::string loosened(const std::string& table, const std::string& sql) {
  // CREATE TABLE AS keeps neither STRICT nor the key, so the copy accepts repeated rows and wrong
  // types that the saved schema refuses. legacy_alter_table = ON makes the rename leave other
  // schema objects, such as the slices view, as they are.
  return fmt::format(
      "PRAGMA legacy_alter_table = ON; CREATE TABLE loose AS SELECT * FROM {0}; DROP TABLE {0}; "
      "ALTER TABLE loose RENAME TO {0}; {1}",
      table, sql);
}

// Each case builds a bad file at its own path, either from nothing or from the good file. Opening
// it must fail with a message that starts with that path and contains the case's own text.
TEST_F(BadProfileFileTest, EachBadFileHasItsOwnError) {
  const fs::path good = path("good.kelm");
  ASSERT_TRUE(save_profile(good, small_report(), small_memory()));
  const std::vector<char> bytes = read_bytes(good);
  // Returns the offset of the first match in the good file's bytes. A miss is reported, and the
  // offset returned is then bytes.size().
  const auto find = [&](std::string_view text) {
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    EXPECT_NE(at, bytes.end()) << text;
    return static_cast<size_t>(at - bytes.begin());
  };

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "no such file"},
      {"empty", [](const fs::path& f) { write_bytes(f, {}); }, "the file is empty"},
      {"not sqlite", [](const fs::path& f) { write_bytes(f, std::vector<char>(4096, 'x')); },
       "not a profile file (not an SQLite database)"},
      {"another application",
       [](const fs::path& f) { run_sql(f, "CREATE TABLE t(x); PRAGMA application_id = 7;"); },
       "not a profile file (an SQLite database of another application)"},
      {"newer format",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         // One above PROFILE_FILE_FORMAT, which is 1.
         run_sql(f, "PRAGMA user_version = 2;");
       },
       "profile file format 2 is newer than this library reads (1)"},
      {"truncated",
       [&](const fs::path& f) {
         // Keeps the first half of the bytes, so the file is shorter than the size opening
         // expects.
         write_bytes(f, std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2));
       },
       "the file is truncated"},
      {"corrupted page",
       [&](const fs::path& f) {
         std::vector<char> changed = bytes;
         // The second page holds the schema's first table: scribble over its header.
         // The page size is the header's big-endian 16 bits at 16 (1 means 65536).
         size_t page = (static_cast<size_t>(static_cast<unsigned char>(bytes[16])) << 8) |
                       static_cast<unsigned char>(bytes[17]);
         if (page == 1) page = 65536;
         // 64 bytes of 0x5a over the start of the second page wreck its b-tree header, which
         // SQLite itself reports as damage.
         std::fill(changed.begin() + static_cast<ptrdiff_t>(page),
                   changed.begin() + static_cast<ptrdiff_t>(page) + 64, '\x5a');
         write_bytes(f, changed);
       },
       "the file is damaged"},
      {"changed byte in a row",
       [&](const fs::path& f) {
         std::vector<char> changed = bytes;
         // Offset 3 of "unique text" is 'q'. Flipping its low bit gives 'p', so the row stays a
         // valid text and only the checksum can tell.
         changed[find("unique text") + 3] ^= 0x01;
         write_bytes(f, changed);
       },
       "the file is damaged: its checksum does not match its rows"},
      {"dangling description id",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         // The small report interns far fewer texts than 9999, so the id points at no row.
         run_sql(f, "UPDATE steps SET operation = 9999 WHERE id = 0;");
       },
       "the file breaks the profile schema: profile step 0 names text 9999"},
      {"two rows for one report position",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         // position is the table's key, so the repeated row can be inserted only into the loosened
         // copy.
         run_sql(f, loosened("report_tiles",
                             "INSERT INTO report_tiles SELECT * FROM report_tiles "
                             "WHERE position = 0;"));
       },
       "the file breaks the profile schema: report_tiles row 0 appears twice"},
      {"column of the wrong type",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         run_sql(f, loosened("profile_tiles",
                             "UPDATE profile_tiles SET logical_tile = 'five' WHERE id = 0;"));
       },
       "the file breaks the profile schema: profile_tiles: column 2 is not an integer"},
      {"sample counts that do not match the descriptions",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         // Position 0 has three samples. The value 4 is a well-typed integer, so no loosening is
         // needed, and only the cross-check against the steps can refuse it.
         run_sql(f, "UPDATE report_tiles SET sample_count = 4 WHERE position = 0;");
       },
       "the file breaks the profile schema: report position 0 holds 4 samples for 3 steps"},
      {"missing table",
       [&](const fs::path& f) {
         fs::copy_file(good, f);
         // The good file was saved with a memory profile, so its memory tables are required.
         run_sql(f, "DROP TABLE memory_regions;");
       },
       "the file breaks the profile schema: no such table: memory_regions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = path(c.name + ".kelm");
    c.make(file);
    const auto opened = open_profile(file);
    ASSERT_FALSE(opened.has_value());
    // An rfind at 0 that returns 0 is a starts-with test.
    EXPECT_EQ(opened.error().message.rfind(file.string() + ": ", 0), 0u) << opened.error().message;
    EXPECT_NE(opened.error().message.find(c.error), std::string::npos) << opened.error().message;
    // Only the missing case checks that opening did not create the file.
    EXPECT_FALSE(fs::exists(file) && c.name == "missing") << "opening created the file";
  }
}

// A changed byte anywhere gives an error or exactly the saved report (bytes
// SQLite never reads, such as free space, change nothing).
TEST_F(BadProfileFileTest, AChangedByteNeverGivesAnotherReport) {
  const fs::path good = path("good.kelm");
  const ProfileReport report = small_report();
  ASSERT_TRUE(save_profile(good, report, small_memory()));
  const std::vector<char> bytes = read_bytes(good);
#ifdef KELM_SANITIZED
  // Tries every 61st byte under sanitizers, which run slower, and every 11th otherwise.
  constexpr size_t STRIDE = 61;
#else
  constexpr size_t STRIDE = 11;
#endif
  size_t refused = 0;
  for (size_t at = 0; at < bytes.size(); at += STRIDE) {
    std::vector<unsigned char> changed(bytes.begin(), bytes.end());
    // 0x21 flips bits 0 and 5 of the byte.
    changed[at] ^= 0x21;
    // Opening from memory avoids writing a file for each changed byte.
    const auto opened = open_profile_bytes(changed);
    if (!opened) {
      ++refused;
      continue;
    }
    // Whatever opens must equal the report and memory profile that were saved, never something
    // else.
    ASSERT_EQ(opened->report().to_profile_report(), report) << "byte " << at;
    ASSERT_EQ(*opened->memory(), small_memory()) << "byte " << at;
  }
  // At least one change must be refused, or the loop would have checked nothing.
  EXPECT_GT(refused, 0u);
}

// A VFS over the default one whose writes fail after a budget of bytes.
struct FailingFile {
  // base comes first so that the sqlite3_file pointer SQLite hands over can be cast to
  // FailingFile.
  sqlite3_file base;
  // The default VFS's file, placed in memory right after this struct (see failing_open).
  sqlite3_file* real;
};
// The bytes still allowed across every file opened through the failing VFS. Each save attempt sets
// it first.
int64_t write_budget = 0;

int failing_write(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
  auto* failing = reinterpret_cast<FailingFile*>(file);
  // A write that does not fit whole fails and uses none of the budget. With a budget of 4096, one
  // 4096-byte write passes and the next one fails.
  if (write_budget < size) return SQLITE_IOERR_WRITE;
  write_budget -= size;
  return failing->real->pMethods->xWrite(failing->real, data, size, offset);
}

sqlite3_io_methods failing_methods(const sqlite3_io_methods* real) {
  // The table starts as a copy of the real methods, and every one the file uses is replaced by a
  // forwarder to the inner file.
  sqlite3_io_methods methods = *real;
  // Version 1 keeps SQLite off the later members (shared memory, memory mapping), which are copied
  // unwrapped and expect the inner file.
  methods.iVersion = 1;
// A generic lambda without captures converts to each member's function pointer type, so one macro
// fits every signature.
#define KELM_FORWARD(name, ...)                            \
  methods.name = [](sqlite3_file* f, auto... args) {       \
    auto* inner = reinterpret_cast<FailingFile*>(f)->real; \
    return inner->pMethods->name(inner, args...);          \
  };
  KELM_FORWARD(xClose)
  KELM_FORWARD(xRead)
  KELM_FORWARD(xTruncate)
  KELM_FORWARD(xSync)
  KELM_FORWARD(xFileSize)
  KELM_FORWARD(xLock)
  KELM_FORWARD(xUnlock)
  KELM_FORWARD(xCheckReservedLock)
  KELM_FORWARD(xFileControl)
  KELM_FORWARD(xSectorSize)
  KELM_FORWARD(xDeviceCharacteristics)
#undef KELM_FORWARD
  methods.xWrite = failing_write;
  return methods;
}

sqlite3_vfs failing_vfs;
sqlite3_io_methods failing_io;

// The inner file lives in the space szOsFile reserves after the wrapper.
int failing_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
  auto* failing = reinterpret_cast<FailingFile*>(file);
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  failing->real = reinterpret_cast<sqlite3_file*>(failing + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, failing->real, flags, out);
  // A null pMethods tells SQLite that no file is open, so it never calls xClose on the wrapper.
  if (rc != SQLITE_OK || failing->real->pMethods == nullptr) {
    failing->base.pMethods = nullptr;
    return rc;
  }
  // A single global table is shared by every open file and rebuilt from the latest real methods on
  // each open.
  failing_io = failing_methods(failing->real->pMethods);
  failing->base.pMethods = &failing_io;
  return rc;
}

// Registers once per process a copy of the default VFS under its own name. It has a wrapping open
// and path functions that forward to the default VFS.
void register_failing_vfs() {
  static bool registered = false;
  if (registered) return;
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  failing_vfs = *real;
  failing_vfs.iVersion = 1;
  failing_vfs.zName = "kelm_failing";
  // Room for the wrapper plus the default VFS's own file.
  failing_vfs.szOsFile = static_cast<int>(sizeof(FailingFile)) + real->szOsFile;
  failing_vfs.pAppData = real;
  failing_vfs.xOpen = failing_open;
  failing_vfs.xDelete = [](sqlite3_vfs* v, const char* n, int s) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xDelete(r, n, s);
  };
  failing_vfs.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xAccess(r, n, f, o);
  };
  failing_vfs.xFullPathname = [](sqlite3_vfs* v, const char* n, int s, char* o) {
    auto* r = static_cast<sqlite3_vfs*>(v->pAppData);
    return r->xFullPathname(r, n, s, o);
  };
  // The 0 keeps the default VFS as the default, so only saves that name "kelm_failing" use this
  // one.
  ASSERT_EQ(sqlite3_vfs_register(&failing_vfs, 0), SQLITE_OK);
  registered = true;
}

// A good file is saved first. Each failing save of a different report must then leave that file
// byte for byte, and leave no temporary file beside it.
TEST_F(BadProfileFileTest, AFailedSaveLeavesNothingBehind) {
  register_failing_vfs();
  const fs::path target = path("run.kelm");
  ASSERT_TRUE(save_profile(target, small_report()));
  const std::vector<char> before = read_bytes(target);
  // The budgets make the save fail at different points: on its first write, after one page, and
  // after several.
  for (const int64_t budget : {int64_t{0}, int64_t{4096}, int64_t{20000}}) {
    SCOPED_TRACE(budget);
    write_budget = budget;
    ProfileReport other = small_report();
    // Makes the report differ, so an overwrite that did happen would show in the bytes.
    other.tiles[0].samples[0].end_cycle = 45;
    const auto saved =
        save_profile(target, other, small_memory(), {.label = {}, .vfs = "kelm_failing"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message.rfind("cannot save " + target.string() + ": ", 0), 0u)
        << saved.error().message;
    EXPECT_EQ(read_bytes(target), before);  // the earlier file stays as it was
    // The folder holds only run.kelm: no temporary file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  }
}

TEST_F(BadProfileFileTest, SavingIntoAFolderThatCannotHoldItFails) {
  struct Case {
    std::string name;
    fs::path target;
  };
  // A regular file used as a folder in the second case.
  std::ofstream(path("plain-file")) << "x";
  const std::vector<Case> cases = {
      {"missing folder", path("missing") / "run.kelm"},
      {"folder is a file", path("plain-file") / "run.kelm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = save_profile(c.target, small_report());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message.rfind("cannot save " + c.target.string() + ": ", 0), 0u);
    EXPECT_FALSE(fs::exists(c.target));
  }
  // The superuser ignores permission bits, so this save would succeed.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  const fs::path read_only = path("read-only");
  fs::create_directories(read_only);
  // Read and search permission without write, so the folder can be listed but no file can be
  // created in it.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  const auto saved = save_profile(read_only / "run.kelm", small_report());
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().message.find("cannot save"), std::string::npos);
  // Write permission is given back so that teardown can remove the folder.
  fs::permissions(read_only, fs::perms::owner_all);
}

}  // namespace
}  // namespace kelm_report
