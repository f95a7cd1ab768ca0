// Test-only: a profile report held the way a compact store holds one (every
// text once in one contiguous pool, in order of first appearance, every distinct step once in a
// table, per tile arrays of counters and step indices), read through the report-source view of
// kelm/report/internal/report_source.h with text ids and, when asked for,
// step keys (one per distinct description: kind, operation, kernel and
// metadata). Tests and benchmarks run the writers' fast paths over it.
//
//   const kelm_report::testing::CompactReport compact(report);
//   const auto source = compact.source<true>();   // with step keys
//   kelm_report::internal::write_perfetto(source, out, options);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kelm/package/profile.h"

namespace kelm_report::testing {

// The constructor builds every table in one pass. Step and Source keep pointers into this object,
// so it must outlive them and stay at the same address.
class CompactReport {
 public:
  // Text ids of one metadata name and its value.
  struct Entry {
    uint32_t name;
    uint32_t value;
  };

  // One distinct step. Its texts are ids into the pool, and its metadata is entries_[first_entry,
  // first_entry + entry_count).
  struct Record {
    kelm_package::ProfileStepKind kind;
    uint32_t phase;
    uint32_t epoch;
    uint32_t local_index;
    uint32_t operation;
    uint32_t kernel;
    uint32_t first_entry;
    uint32_t entry_count;
    uint32_t description;  // the step without its position: kind, texts, metadata
  };

  // Three parallel arrays with one element per sample, in the tile's sample order.
  struct Tile {
    uint32_t physical_tile = 0;
    std::vector<uint32_t> start;
    std::vector<uint32_t> end;
    std::vector<uint32_t> step;  // into records
  };

  // Steps are keyed with their position, so identical steps on different tiles share one record.
  // Descriptions drop phase, epoch and local index, so steps that differ only in position share
  // one description.
  explicit CompactReport(const kelm_package::ProfileReport& report) : clock_hz_(report.clock_hz) {
    std::map<
        std::tuple<int, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, std::vector<uint32_t>>,
        uint32_t>
        steps;
    std::map<std::tuple<int, uint32_t, uint32_t, std::vector<uint32_t>>, uint32_t> descriptions;
    for (const kelm_package::TileProfile& tile : report.tiles) {
      Tile& out = tiles_.emplace_back();
      out.physical_tile = tile.physical_tile;
      for (const kelm_package::CycleSample& sample : tile.samples) {
        const kelm_package::ProfileStep& step = sample.step;
        // Name and value ids are flattened in metadata order, so the same pairs in another order
        // make a different key.
        std::vector<uint32_t> entries;
        for (const kelm_package::ProfileMetadata& entry : step.metadata) {
          entries.push_back(text_id(entry.name));
          entries.push_back(text_id(entry.value));
        }
        const auto key =
            std::make_tuple(static_cast<int>(step.kind), step.phase, step.epoch, step.local_index,
                            text_id(step.operation), text_id(step.kernel), entries);
        // On insertion the new step's index is records_.size(), which is the index the record
        // pushed below will get.
        const auto [it, added] = steps.try_emplace(key, static_cast<uint32_t>(records_.size()));
        if (added) {
          // The id argument is taken before the insert, so each new description gets the count
          // seen so far. For example, the third distinct description gets 2. A description already
          // present keeps its first id.
          const auto description =
              descriptions.try_emplace(std::make_tuple(static_cast<int>(step.kind),
                                                       std::get<4>(key), std::get<5>(key), entries),
                                       static_cast<uint32_t>(descriptions.size()));
          records_.push_back(Record{.kind = step.kind,
                                    .phase = step.phase,
                                    .epoch = step.epoch,
                                    .local_index = step.local_index,
                                    .operation = std::get<4>(key),
                                    .kernel = std::get<5>(key),
                                    .first_entry = static_cast<uint32_t>(entries_.size()),
                                    .entry_count = static_cast<uint32_t>(entries.size() / 2),
                                    .description = description.first->second});
          // Pairs are copied only for new records, so each record's metadata sits in entries_
          // once, contiguously.
          for (size_t i = 0; i < entries.size(); i += 2) {
            entries_.push_back(Entry{entries[i], entries[i + 1]});
          }
        }
        // Cycles and the record index are stored for every sample, including samples whose step is
        // shared.
        out.start.push_back(sample.start_cycle);
        out.end.push_back(sample.end_cycle);
        out.step.push_back(it->second);
      }
    }
    description_count_ = descriptions.size();
  }

  // A non-owning view of one record; its strings point into the report's pool.
  class Step {
   public:
    Step(const CompactReport& report, const Record& record) : report_(&report), record_(&record) {}

    kelm_package::ProfileStepKind kind() const { return record_->kind; }
    uint32_t phase() const { return record_->phase; }
    uint32_t epoch() const { return record_->epoch; }
    uint32_t local_index() const { return record_->local_index; }
    std::string_view operation() const { return report_->text(record_->operation); }
    std::string_view kernel() const { return report_->text(record_->kernel); }
    uint32_t operation_id() const { return record_->operation; }
    uint32_t kernel_id() const { return record_->kernel; }
    size_t metadata_size() const { return record_->entry_count; }

    // Calls f(name, value) for each pair in stored order, as views that stay valid while the
    // report lives.
    template <class F>
    void for_each_metadata(F&& f) const {
      for (uint32_t i = 0; i < record_->entry_count; ++i) {
        const Entry& entry = report_->entries_[record_->first_entry + i];
        f(report_->text(entry.name), report_->text(entry.value));
      }
    }

    template <class F>
    void for_each_metadata_id(F&& f) const {
      for (uint32_t i = 0; i < record_->entry_count; ++i) {
        const Entry& entry = report_->entries_[record_->first_entry + i];
        f(entry.name, entry.value);
      }
    }

   private:
    const CompactReport* report_;
    const Record* record_;
  };

  // The source view; with WITH_KEYS, step keys are description indices.
  template <bool WITH_KEYS>
  class Source {
   public:
    explicit Source(const CompactReport& report) : report_(&report) {}

    uint64_t clock_hz() const { return report_->clock_hz_; }
    size_t tile_count() const { return report_->tiles_.size(); }
    uint32_t physical_tile(size_t tile) const { return report_->tiles_[tile].physical_tile; }
    // The step array's length is the sample count; start and end have the same length.
    size_t sample_count(size_t tile) const { return report_->tiles_[tile].step.size(); }
    uint32_t start_cycle(size_t tile, size_t sample) const {
      return report_->tiles_[tile].start[sample];
    }
    uint32_t end_cycle(size_t tile, size_t sample) const {
      return report_->tiles_[tile].end[sample];
    }
    Step step(size_t tile, size_t sample) const {
      return Step(*report_, report_->records_[report_->tiles_[tile].step[sample]]);
    }
    uint64_t string_count() const { return report_->text_count(); }
    // Ids are narrowed to 32 bits, the width text_id hands out.
    std::string_view string(uint64_t id) const { return report_->text(static_cast<uint32_t>(id)); }

    // Two samples get the same key when their steps differ only in phase, epoch or local index.
    uint64_t step_key(size_t tile, size_t sample) const requires WITH_KEYS {
      return report_->records_[report_->tiles_[tile].step[sample]].description;
    }
    uint64_t step_key_count() const requires WITH_KEYS { return report_->description_count_; }

   private:
    const CompactReport* report_;
  };

  template <bool WITH_KEYS>
  Source<WITH_KEYS> source() const {
    return Source<WITH_KEYS>(*this);
  }

  size_t step_count() const { return records_.size(); }
  size_t description_count() const { return description_count_; }
  // text_starts_ holds one more element than there are texts. After "ab" and "c", the pool is
  // "abc", the starts are {0, 2, 3}, the count is 2, and text(1) is substr(2, 1), which is "c".
  size_t text_count() const { return text_starts_.size() - 1; }
  std::string_view text(uint32_t id) const {
    return std::string_view(pool_).substr(text_starts_[id],
                                          text_starts_[id + 1] - text_starts_[id]);
  }

 private:
  // A new text's id equals the count before it is added, and a repeated text returns its first id.
  // The empty text also gets an id, with a zero-length range.
  uint32_t text_id(const std::string& text) {
    const auto [it, added] = text_ids_.try_emplace(text, static_cast<uint32_t>(text_count()));
    if (added) {
      pool_ += text;
      text_starts_.push_back(pool_.size());
    }
    return it->second;
  }

  uint64_t clock_hz_;
  size_t description_count_ = 0;
  std::vector<Tile> tiles_;
  std::vector<Record> records_;
  std::vector<Entry> entries_;
  // A text's bytes run from its start to the next entry in text_starts_.
  std::string pool_;                       // every text once, back to back
  std::vector<size_t> text_starts_ = {0};  // text id -> start in pool_; then the end
  // Used only while building, to find an existing id for a repeated text.
  std::map<std::string, uint32_t> text_ids_;
};

}  // namespace kelm_report::testing
