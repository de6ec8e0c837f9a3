#include "app/load_progress.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

#include "json/object_writer.h"

namespace lumaxo::app {
namespace {

constexpr std::string_view kFileProgress = "fileProgress";
constexpr auto kReportEvery = std::chrono::milliseconds(100);

}  // namespace

void LoadProgress::StartFile(std::size_t index, const std::string& path) {
  index_ = index;
  name_ = std::filesystem::path(path).filename().string();
  recordsTotal_ = 0;  // reading again
  report(false, true);
}

void LoadProgress::Read(std::uint64_t doneInFile) {
  done_ = base_ + doneInFile;
  report(false, false);
}

void LoadProgress::EndFile(std::uint64_t size) {
  base_ += size;
  done_ = base_;
}

// The records go to the page after the file's bytes were read, and the page
// reads this in order with them: it says how far the view has got, not just
// the disk.
void LoadProgress::Handed(std::uint64_t records, std::uint64_t of) {
  recordsDone_ = records;
  recordsTotal_ = of;
  // Every time: besides telling how far the load is, the report reaches the
  // page between two parts, which gives its thread a moment for its timers
  // and painting that parts streaming in back to back would not leave.
  report(false, true);
}

void LoadProgress::Finish() {
  recordsTotal_ = 0;
  report(true, true);
}

void LoadProgress::report(bool finished, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - last_ < kReportEvery) return;
  last_ = now;
  std::string args = "[";
  json::ObjectWriter fields(args);
  fields.String("kind", "load")
      .String("file", name_)
      .Number("index", index_)
      .Number("files", files_);
  if (recordsTotal_ > 0) {
    fields.String("unit", "records").Number("done", recordsDone_).Number("total", recordsTotal_);
  } else {
    fields.Number("done", done_).Number("total", std::max(total_, done_));
  }
  fields.Bool("finished", finished).End();
  args += ']';
  shell_.Emit(kFileProgress, std::move(args));
}

}  // namespace lumaxo::app
