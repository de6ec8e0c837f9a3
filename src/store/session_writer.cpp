#include "store/session_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "logger/logger.h"
#include "store/segment.h"
#include "store/session_reader.h"
#include "util/file.h"
#include "util/retry.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

// Bytes of frames one write gathers at most (a single larger batch is
// written alone).
constexpr std::size_t kWriteBytes = std::size_t{8} << 20;

// The reason a write failed, as the notice tells it.
std::string writeFailure(const std::string& path, int err) {
  if (err == ENOSPC || err == EDQUOT) return "the disk is full (" + path + ")";
  return util::ErrnoMessage("write " + path, err);
}

void syncFolder(const std::string& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::string SegmentName(std::uint32_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "seg-%06u.lxs", index);
  return name;
}

SessionWriter::SessionWriter(WriterSettings settings,
                             std::function<void(const WriterNotice&)> onNotice)
    : settings_(std::move(settings)), onNotice_(std::move(onNotice)) {
  std::error_code ec;
  fs::create_directories(settings_.folder, ec);
  ::chmod(settings_.folder.c_str(), 0700);
  resumeExisting();
  firstNumber_ = nextNumber_;
  start();
}

SessionWriter::SessionWriter(WriterSettings settings,
                             std::function<void(const WriterNotice&)> onNotice,
                             const Continued& continued)
    : settings_(std::move(settings)), onNotice_(std::move(onNotice)) {
  // The segment files there are left as they are (a torn tail included: the
  // readers skip it); the first write begins a file after the last.
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(settings_.folder, ec)) {
    unsigned index = 0;
    const std::string name = e.path().filename().string();
    if (std::sscanf(name.c_str(), "seg-%6u", &index) == 1 && name == SegmentName(index)) {
      segmentIndex_ = std::max<std::uint32_t>(segmentIndex_, index);
    }
  }
  nextNumber_ = continued.lastNumber + 1;
  synced_ = settled_ = written_ = continued.lastNumber;
  firstNumber_ = 1;
  places_.resize(continued.lastNumber);
  for (const StoredBatch& b : continued.batches) {
    const std::uint64_t n = b.frame.batchNumber;
    if (n == 0 || n > continued.lastNumber) continue;
    places_[n - 1] = {b.segment, b.frame.bytes, b.frame.offset};
  }
  start();
}

void SessionWriter::start() {
  tried_ = nextNumber_ - 1;
  Result<IndexWriter> index = IndexWriter::Open(settings_.folder, nextNumber_ - 1);
  if (index.ok()) {
    index_ = std::move(index.value);
    indexOpen_ = true;
    // A crash left the index behind the segments: what it lacks is read
    // from them (only the stretches it does not cover) and appended.
    if (index_.Last() < nextNumber_ - 1) {
      if (const Result<SessionIndex> loaded = LoadIndex(settings_.folder); loaded.ok()) {
        for (const IndexEntry& e : loaded.value.entries) {
          if (e.Number() <= index_.Last()) continue;
          if (const Result<void> added = index_.Append(e); !added.ok()) {
            logger::Error("the session's index lacks a batch: ", added.error);
            break;
          }
        }
      }
    }
  } else {
    indexFailing_ = true;
    logger::Error("the session's index is not kept: ", index.error);
  }
  lastSync_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

SessionWriter::~SessionWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queuedChanged_.notify_all();
  thread_.join();
}

// Goes on after the last sound batch of the last segment that has one.
void SessionWriter::resumeExisting() {
  std::uint32_t last = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(settings_.folder, ec)) {
    unsigned index = 0;
    char tail = 0;
    const std::string name = e.path().filename().string();
    if (std::sscanf(name.c_str(), "seg-%6u.lx%c", &index, &tail) == 2 && tail == 's' &&
        name == SegmentName(index)) {
      last = std::max<std::uint32_t>(last, index);
    }
  }
  // By default the next write begins a new file.
  segmentIndex_ = last;
  for (std::uint32_t index = last; index > 0; --index) {
    const std::string path = settings_.folder + "/" + SegmentName(index);
    const Result<std::string> bytes = util::ReadWholeFile(path);
    if (!bytes.ok()) continue;
    const SegmentScan scan = ScanSegment(bytes.value);
    if (!scan.error.empty()) continue;
    if (!scan.frames.empty()) {
      nextNumber_ = scan.frames.back().batchNumber + 1;
      synced_ = settled_ = written_ = nextNumber_ - 1;
    }
    // A file with other links is another session's too (an opened session
    // begins with links to its files): never cut or appended to.
    struct stat st {};
    const bool shared = ::stat(path.c_str(), &st) != 0 || st.st_nlink > 1;
    // Cut what a crash left half written in the last file, and go on in it.
    // (A file that cannot be cut is left as it is, and a new one begun.)
    if (index == last && !shared &&
        ::truncate(path.c_str(), static_cast<off_t>(scan.soundEnd)) == 0 && openSegment(index)) {
      // A last frame whose padding was cut: pad it again.
      if (const std::uint64_t odd = segmentSize_ % 8; odd != 0) {
        const std::string zeros(8 - odd, '\0');
        if (::pwrite(segment_.get(), zeros.data(), zeros.size(),
                     static_cast<off_t>(segmentSize_)) == static_cast<ssize_t>(zeros.size())) {
          segmentSize_ += zeros.size();
        } else {
          segment_ = util::UniqueFd();
        }
      }
    }
    if (!scan.frames.empty()) return;
  }
}

std::uint64_t SessionWriter::Append(std::string_view batch) {
  std::unique_lock lock(mu_);
  writtenChanged_.wait(lock, [&] {
    return queuedBytes_ == 0 || queuedBytes_ + batch.size() <= settings_.queueBytes || stopping_;
  });
  const std::uint64_t number = nextNumber_++;
  queue_.push_back({number, std::string(batch)});
  queuedBytes_ += batch.size();
  lock.unlock();
  queuedChanged_.notify_one();
  return number;
}

void SessionWriter::Sync() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = nextNumber_ - 1;
  syncWanted_ = std::max(syncWanted_, target);
  queuedChanged_.notify_one();
  writtenChanged_.wait(lock, [&] { return synced_ >= target; });
}

std::uint64_t SessionWriter::Synced() const {
  std::lock_guard lock(mu_);
  return synced_;
}

Result<std::string> SessionWriter::Read(std::uint64_t number) {
  Place place;
  {
    std::unique_lock lock(mu_);
    if (number < firstNumber_ || number >= nextNumber_) {
      return Fail("batch " + std::to_string(number) + " was never stored");
    }
    // The queue holds consecutive numbers.
    if (!queue_.empty() && number >= queue_.front().number) {
      return Ok(queue_[number - queue_.front().number].bytes);
    }
    // Taken by the writer's thread: written in a moment, or given up.
    writtenChanged_.wait(lock, [&] { return tried_ >= number; });
    if (number - firstNumber_ < places_.size()) place = places_[number - firstNumber_];
  }
  if (place.segment == 0) {
    return Fail("batch " + std::to_string(number) + " could not be stored");
  }
  return ReadStoredBatch(settings_.folder,
                         StoredBatch{place.segment, Frame{number, place.offset, place.bytes}});
}

void SessionWriter::index(const std::deque<Queued>& taken, std::size_t from, std::size_t to,
                          std::uint64_t at) {
  std::lock_guard lock(mu_);
  for (std::size_t k = from; k < to; ++k) {
    const std::size_t i = taken[k].number - firstNumber_;
    if (places_.size() <= i) places_.resize(i + 1);
    places_[i] = {segmentIndex_, static_cast<std::uint32_t>(taken[k].bytes.size()),
                  at + kFrameHeaderBytes};
    at += FrameBytes(taken[k].bytes.size());
  }
}

void SessionWriter::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTry{};
  std::string frames;
  for (;;) {
    std::deque<Queued> taken;
    bool stopping = false;
    {
      std::unique_lock lock(mu_);
      const auto wake = dirty_ ? lastSync_ + settings_.syncInterval : Clock::time_point::max();
      queuedChanged_.wait_until(
          lock, wake, [&] { return !queue_.empty() || stopping_ || syncWanted_ > synced_; });
      taken.swap(queue_);
      queuedBytes_ = 0;
      stopping = stopping_;
    }
    writtenChanged_.notify_all();  // room in the queue again

    std::uint64_t lastNumber = taken.empty() ? 0 : taken.back().number;
    if (!taken.empty()) {
      if (paused_ && Clock::now() < nextTry && !stopping) {
        unstored_ += taken.size();
      } else {
        // One write per segment file's worth, and at most about
        // kWriteBytes: a backlog of hundreds of MB joined into one string
        // would hold as much again, for as long as the writer lives.
        bool ok = true;
        std::size_t from = 0;
        while (ok && from < taken.size()) {
          frames.clear();
          std::size_t to = from;
          while (to < taken.size() && (to == from || (frames.size() < kWriteBytes &&
                                                      segmentSize_ + frames.size() +
                                                              FrameBytes(taken[to].bytes.size()) <=
                                                          settings_.segmentBytes))) {
            AppendFrame(frames, taken[to].number, taken[to].bytes);
            ++to;
          }
          std::uint64_t at = 0;
          ok = write(frames, taken[to - 1].number, at);
          if (ok) {
            index(taken, from, to, at);
            indexEntries(taken, from, to, at);
            from = to;
          }
        }
        // A batch far larger than a write (one long record) leaves its
        // size behind: given back.
        if (frames.capacity() > 2 * kWriteBytes) std::string().swap(frames);
        if (ok) {
          if (paused_) resume();
        } else {
          unstored_ += taken.size() - from;
          nextTry = Clock::now() + settings_.retryInterval;
        }
      }
      // A reader waiting for one of these learns where it is, or that it
      // is not anywhere.
      {
        std::lock_guard lock(mu_);
        tried_ = lastNumber;
      }
      writtenChanged_.notify_all();
    }
    bool syncWanted = false;
    {
      std::lock_guard lock(mu_);
      syncWanted = syncWanted_ > synced_;
    }
    const bool due = dirty_ && Clock::now() - lastSync_ >= settings_.syncInterval;
    if (dirty_ && (due || syncWanted || stopping)) syncNow();
    {
      std::lock_guard lock(mu_);
      if (lastNumber != 0) settled_ = std::max(settled_, lastNumber);
      if (!dirty_) synced_ = std::max(synced_, written_);
      // A batch that could not be written is settled too: Sync never waits
      // for a disk that is full.
      if (paused_) synced_ = std::max(synced_, settled_);
    }
    writtenChanged_.notify_all();
    if (stopping) {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
    }
  }
}

bool SessionWriter::openSegment(std::uint32_t index) {
  const std::string path = settings_.folder + "/" + SegmentName(index);
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    pause(util::ErrnoMessage("open " + path, errno), 0);
    return false;
  }
  struct stat st {};
  ::fstat(fd.get(), &st);
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) {
    const std::string header = SegmentHeader();
    if (util::RetryInterrupted([&] {
          return ::pwrite(fd.get(), header.data(), header.size(), 0);
        }) != static_cast<ssize_t>(header.size())) {
      pause(writeFailure(path, errno), 0);
      // A header half written is no segment: the scan of the folder skips it.
      [[maybe_unused]] const int cut = ::ftruncate(fd.get(), 0);
      return false;
    }
    size = header.size();
    syncFolder(settings_.folder);
  }
  segment_ = std::move(fd);
  segmentIndex_ = index;
  segmentSize_ = size;
  return true;
}

bool SessionWriter::write(const std::string& frames, std::uint64_t lastNumber, std::uint64_t& at) {
  if (segment_.get() >= 0 && segmentSize_ > kSegmentHeaderBytes &&
      segmentSize_ + frames.size() > settings_.segmentBytes) {
    if (dirty_ && !syncNow()) return false;
    segment_ = util::UniqueFd();
  }
  if (segment_.get() < 0 && !openSegment(segmentIndex_ + 1)) return false;
  const std::string path = settings_.folder + "/" + SegmentName(segmentIndex_);
  std::size_t done = 0;
  while (done < frames.size()) {
    const ssize_t n = util::RetryInterrupted([&] {
      return ::pwrite(segment_.get(), frames.data() + done, frames.size() - done,
                      static_cast<off_t>(segmentSize_ + done));
    });
    if (n <= 0) {
      const int err = n == 0 ? ENOSPC : errno;
      // Nothing half written stays: the file ends with its last whole frame,
      // or, when it cannot be cut back, the next write begins a new file.
      if (::ftruncate(segment_.get(), static_cast<off_t>(segmentSize_)) != 0) {
        segment_ = util::UniqueFd();
      }
      pause(writeFailure(path, err), 0);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  at = segmentSize_;
  segmentSize_ += frames.size();
  written_ = lastNumber;
  dirty_ = true;
  return true;
}

void SessionWriter::indexEntries(const std::deque<Queued>& taken, std::size_t from, std::size_t to,
                                 std::uint64_t at) {
  for (std::size_t k = from; k < to; ++k) {
    const std::string& bytes = taken[k].bytes;
    const StoredBatch where{
        segmentIndex_,
        {taken[k].number, at + kFrameHeaderBytes, static_cast<std::uint32_t>(bytes.size())}};
    at += FrameBytes(bytes.size());
    if (!indexOpen_) continue;
    const Result<void> added = index_.AppendBatch(
        where, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    if (added.ok()) {
      indexDirty_ = true;
      indexFailing_ = false;
    } else if (!std::exchange(indexFailing_, true)) {
      logger::Error("the session's index lacks a batch (read from the segments when opened): ",
                    added.error);
    }
  }
}

bool SessionWriter::syncNow() {
  lastSync_ = std::chrono::steady_clock::now();
  if (indexDirty_) {
    indexDirty_ = false;
    if (const Result<void> synced = index_.Sync(); !synced.ok()) {
      logger::Error("the session's index is not synced: ", synced.error);
    }
  }
  if (segment_.get() < 0) return true;
  if (::fdatasync(segment_.get()) != 0) {
    pause(util::ErrnoMessage("sync " + settings_.folder + "/" + SegmentName(segmentIndex_), errno),
          0);
    return false;
  }
  dirty_ = false;
  return true;
}

void SessionWriter::pause(std::string why, std::uint64_t lost) {
  unstored_ += lost;
  if (paused_ && why == pauseWhy_) return;
  paused_ = true;
  pauseWhy_ = why;
  if (onNotice_) onNotice_({true, std::move(why), unstored_});
}

void SessionWriter::resume() {
  paused_ = false;
  pauseWhy_.clear();
  const std::uint64_t unstored = std::exchange(unstored_, 0);
  if (onNotice_) onNotice_({false, "", unstored});
}

}  // namespace lumaxo::store
