// The node file: finding and opening it, counting its records, and toggling one record in place
// without losing another process's toggle or leaving a half-written record behind.
#include "nodefile/nodefile.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::raise;
using runtime::Site;

constexpr std::string_view kFileName = "nodes.dat";

// A partial last record counts once it holds more than half a record, 159 bytes or more.
constexpr std::int64_t kHalfRecord = kRecordSize / 2;
constexpr std::int64_t kLargestCount = 32767;
using runtime::error::kBadRecordNumber;
using runtime::error::kDiskFull;
using runtime::error::kOverflow;
using runtime::error::kPathFileAccessError;
using runtime::error::kPermissionDenied;

// How long a toggle waits for another process to finish with the same record.
constexpr std::int64_t kLockPatienceMilliseconds = 1000;
constexpr int kLockRetryMilliseconds = 10;

// The steps whose refusals the errno table tells apart, as bits so a row can name several.
enum Step : unsigned {
  kOpen = 1u << 0,
  kReopen = 1u << 1,  // the open that follows a create
  kCreate = 1u << 2,
  kLength = 1u << 3,
  kLock = 1u << 4,
  kRead = 1u << 5,
  kWrite = 1u << 6,  // also the truncate that undoes a write
  kSync = 1u << 7,
  kClose = 1u << 8,
};
constexpr unsigned kAnyStep = ~0u;
constexpr unsigned kCommitting = kWrite | kSync | kClose;
constexpr unsigned kPositioned = kLength | kRead | kWrite;

// What a refusal leads to: a run-time error, or one of the open's and the lock's own ways on.
enum class Outcome { Raise, CreateFile, LowerAccess, OpenAgain, WaitForLock, GoOnUnlocked };

struct ErrnoRule {
  int error;
  unsigned steps;
  Outcome outcome;
  int number = 0;  // the run-time error when the outcome is Raise
};

// The first row that names the errno and the step decides; an errno with no row is error 75.
constexpr ErrnoRule kErrnoRules[] = {
    {ENOENT, kOpen, Outcome::CreateFile},
    {ENOENT, kReopen, Outcome::Raise, 53},
    {EACCES, kOpen | kReopen, Outcome::LowerAccess},
    {EPERM, kOpen | kReopen, Outcome::LowerAccess},
    {EROFS, kOpen | kReopen, Outcome::LowerAccess},
    {ENOTDIR, kOpen | kReopen, Outcome::Raise, 76},
    // Another process created the file a moment earlier: open that one.
    {EEXIST, kCreate, Outcome::OpenAgain},
    {ENOENT, kCreate, Outcome::Raise, 53},
    {EACCES, kCreate, Outcome::Raise, 75},
    {EPERM, kCreate, Outcome::Raise, 75},
    {ENOSPC, kCreate, Outcome::Raise, 67},
    {EDQUOT, kCreate, Outcome::Raise, 67},
    {EMLINK, kCreate, Outcome::Raise, 67},
    {EROFS, kCreate, Outcome::Raise, 70},
    {EAGAIN, kLock, Outcome::WaitForLock},
    {EACCES, kLock, Outcome::WaitForLock},
    {ENOLCK, kLock, Outcome::GoOnUnlocked},
    {EOPNOTSUPP, kLock, Outcome::GoOnUnlocked},
    {EINVAL, kLock, Outcome::GoOnUnlocked},
    {EMFILE, kAnyStep, Outcome::Raise, 67},
    {ENFILE, kAnyStep, Outcome::Raise, 67},
    // Sharing or lock violations.
    {EAGAIN, kAnyStep, Outcome::Raise, 70},
    {EWOULDBLOCK, kAnyStep, Outcome::Raise, 70},
    {EBUSY, kAnyStep, Outcome::Raise, 70},
    {ETXTBSY, kAnyStep, Outcome::Raise, 70},
    {ENXIO, kAnyStep, Outcome::Raise, 68},
    {ENODEV, kAnyStep, Outcome::Raise, 68},
    {ENOMEDIUM, kAnyStep, Outcome::Raise, 71},
    // A network file system that cannot be reached is a drive that is not ready.
    {ETIMEDOUT, kAnyStep, Outcome::Raise, 71},
    {ESTALE, kAnyStep, Outcome::Raise, 71},
    {EHOSTDOWN, kAnyStep, Outcome::Raise, 71},
    {EHOSTUNREACH, kAnyStep, Outcome::Raise, 71},
    {ENETDOWN, kAnyStep, Outcome::Raise, 71},
    {ENETUNREACH, kAnyStep, Outcome::Raise, 71},
    {ENOTCONN, kAnyStep, Outcome::Raise, 71},
    {EMEDIUMTYPE, kAnyStep, Outcome::Raise, 72},
    {EIO, kCommitting, Outcome::Raise, 25},
    {EIO, kAnyStep, Outcome::Raise, 57},
    {ENOSPC, kCommitting, Outcome::Raise, kDiskFull},
    {EDQUOT, kCommitting, Outcome::Raise, kDiskFull},
    {EFBIG, kCommitting, Outcome::Raise, kDiskFull},
    {EINVAL, kPositioned, Outcome::Raise, kBadRecordNumber},
    {EOVERFLOW, kPositioned, Outcome::Raise, kBadRecordNumber},
    {ESPIPE, kPositioned, Outcome::Raise, kBadRecordNumber},
    {ENOMEM, kAnyStep, Outcome::Raise, 7},
};

constexpr ErrnoRule rule_for(Step step, int error) {
  for (const ErrnoRule& rule : kErrnoRules) {
    if (rule.error == error && (rule.steps & step) != 0)
      return rule;
  }
  return {error, step, Outcome::Raise, kPathFileAccessError};
}

// The run-time error of a refusal at a step that has no way on but the error.
constexpr int error_number(Step step, int error) {
  ErrnoRule rule = rule_for(step, error);
  return rule.outcome == Outcome::Raise ? rule.number : kPathFileAccessError;
}

static_assert(error_number(kWrite, EIO) == 25 && error_number(kRead, EIO) == 57);
static_assert(rule_for(kOpen, ENOENT).outcome == Outcome::CreateFile);

constexpr Access lower(Access access) {
  return access == Access::ReadWrite ? Access::WriteOnly : Access::ReadOnly;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
}

// A node file copied from a system that ignores case keeps its upper-case name; the first such
// name in byte order stands in for "nodes.dat".
std::optional<std::string> differently_cased_twin(System& system) {
  std::optional<std::string> twin;
  for (std::string& name : system.directory_names()) {
    if (name != kFileName && equal_ignoring_ascii_case(name, kFileName) &&
        (!twin || name < *twin)) {
      twin = std::move(name);
    }
  }
  return twin;
}

void store_word(Record& record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::uint8_t toggle_record(Record& record) {
  const std::uint8_t flag =
      record[field::kAvailability] == kUnavailable ? kAvailable : kUnavailable;
  record[field::kMirror] = flag;
  record[field::kAvailability] = flag;
  for (std::size_t offset : field::kClearedBytesBefore)
    record[offset] = 0x00;
  for (std::size_t offset : field::kClearedWordsBefore)
    store_word(record, offset, 0);
  record[field::kClearedByteAfter] = 0x00;
  for (std::size_t offset : field::kClearedWordsAfter)
    store_word(record, offset, 0);
  for (std::size_t offset : field::kFilledWords)
    store_word(record, offset, 0xFFFF);
  return flag;
}

std::string_view status_text(std::uint8_t flag) {
  return flag == kAvailable ? "Availible" : "UnAvalible";
}

NodeFile::NodeFile() : NodeFile(posix_system()) {}

NodeFile::NodeFile(System& system) : system_(system) {}

NodeFile::~NodeFile() {
  if (descriptor_ >= 0)
    system_.close(descriptor_);
}

void NodeFile::open() {
  std::string name(kFileName);
  bool twin_sought = false;
  Step step = kOpen;
  Access access = Access::ReadWrite;
  for (;;) {
    SystemResult opened = system_.open(name, access, Disposition::Existing);
    if (!opened.failed()) {
      descriptor_ = static_cast<int>(opened.value);
      writable_handle_ = access != Access::ReadOnly;
      return;
    }
    const Site site = step == kOpen ? Site::OpenNodeFile : Site::ReopenNodeFile;
    const ErrnoRule rule = rule_for(step, opened.error);
    switch (rule.outcome) {
      case Outcome::LowerAccess:
        if (opened.error == EROFS)
          medium_ = Medium::ReadOnly;
        if (access == Access::ReadOnly)
          raise(kPathFileAccessError, site);
        access = lower(access);
        step = kOpen;
        break;
      case Outcome::CreateFile: {
        if (!twin_sought) {
          twin_sought = true;
          if (std::optional<std::string> twin = differently_cased_twin(system_)) {
            name = std::move(*twin);
            break;
          }
        }
        name = kFileName;
        create_empty(access);
        step = kReopen;
        break;
      }
      case Outcome::Raise:
        raise(rule.number, site);
      default:
        raise(kPathFileAccessError, site);
    }
  }
}

// Never truncates: a file that another run created a moment earlier is opened, not emptied.
void NodeFile::create_empty(Access access) {
  SystemResult created = system_.open(std::string(kFileName), access, Disposition::CreateNew);
  if (created.failed()) {
    if (rule_for(kCreate, created.error).outcome != Outcome::OpenAgain) {
      raise(error_number(kCreate, created.error), Site::CreateNodeFile);
    }
    return;
  }
  SystemResult closed = system_.close(static_cast<int>(created.value));
  if (closed.failed())
    raise(error_number(kClose, closed.error), Site::CloseCreatedFile);
}

std::int16_t NodeFile::record_count() {
  SystemResult length = system_.file_length(descriptor_);
  if (length.failed())
    raise(error_number(kLength, length.error), Site::FileLength);
  // The rounded quotient length / 317, in integers: 317 is odd, so no quotient is a tie.
  const std::int64_t count = (length.value + kHalfRecord) / std::int64_t{kRecordSize};
  if (count > kLargestCount)
    raise(kOverflow, Site::RecordCount);
  return static_cast<std::int16_t>(count);
}

std::uint8_t NodeFile::toggle_node(std::int16_t node_number) {
  // Node 0 and below name a position before the file.
  const std::int32_t position = (std::int32_t{node_number} - 1) * std::int32_t{kRecordSize} + 1;
  if (position < 1)
    raise(kBadRecordNumber, Site::ReadPosition);
  const std::int64_t offset = position - 1;

  lock_record(offset);
  Record original{};
  const std::size_t original_length = read_record(original, offset);
  Record record = original;
  toggle_record(record);
  write_record(record, original, original_length, offset);
  SystemResult synced = system_.sync_data(descriptor_);
  if (synced.failed())
    raise(error_number(kSync, synced.error), Site::SyncRecord);
  close(Site::CloseAfterToggle);
  return record[field::kAvailability];
}

void NodeFile::close(runtime::Site site) {
  if (const int error = close_without_raising(); error != 0)
    raise(error, site);
}

int NodeFile::close_without_raising() noexcept {
  if (descriptor_ < 0)
    return 0;
  const int descriptor = descriptor_;
  descriptor_ = -1;
  SystemResult closed = system_.close(descriptor);
  return closed.failed() ? error_number(kClose, closed.error) : 0;
}

bool NodeFile::is_open() const {
  return descriptor_ >= 0;
}

// Held from before the read until the close, so that two runs toggling the same node one after
// the other each see the other's result. A read-only handle cannot write, so it needs no lock.
void NodeFile::lock_record(std::int64_t offset) {
  if (!writable_handle_)
    return;
  const std::int64_t deadline = system_.now_milliseconds() + kLockPatienceMilliseconds;
  for (;;) {
    SystemResult locked =
        system_.lock_range(descriptor_, offset, static_cast<std::int64_t>(kRecordSize));
    if (!locked.failed())
      return;
    const ErrnoRule rule = rule_for(kLock, locked.error);
    switch (rule.outcome) {
      case Outcome::GoOnUnlocked:
        return;
      case Outcome::WaitForLock:
        if (system_.now_milliseconds() >= deadline)
          raise(kPermissionDenied, Site::LockRecord);
        system_.pause_milliseconds(kLockRetryMilliseconds);
        break;
      default:
        raise(error_number(kLock, locked.error), Site::LockRecord);
    }
  }
}

// Reads on after a partial transfer: only the end of the file makes a partial record, whose
// missing bytes stay 0x00. Returns how many of the record's bytes the file holds.
std::size_t NodeFile::read_record(Record& record, std::int64_t offset) {
  std::size_t filled = 0;
  while (filled < kRecordSize) {
    SystemResult read = system_.read_at(descriptor_, std::span(record).subspan(filled),
                                        offset + static_cast<std::int64_t>(filled));
    if (read.failed()) {
      const int number = error_number(kRead, read.error);
      raise(number, number == kBadRecordNumber ? Site::ReadPosition : Site::ReadRecord);
    }
    if (read.value == 0)
      break;
    filled += static_cast<std::size_t>(read.value);
  }
  return filled;
}

// Continues a partial write. When the system refuses the rest for want of space, or accepts
// nothing more, the original bytes go back and the file is closed before error 61.
void NodeFile::write_record(const Record& record, const Record& original,
                            std::size_t original_length, std::int64_t offset) {
  std::size_t written = 0;
  while (written < kRecordSize) {
    SystemResult wrote = system_.write_at(descriptor_, std::span(record).subspan(written),
                                          offset + static_cast<std::int64_t>(written));
    if (!wrote.failed() && wrote.value > 0) {
      written += static_cast<std::size_t>(wrote.value);
      continue;
    }
    int number = wrote.failed() ? error_number(kWrite, wrote.error) : kDiskFull;
    if (wrote.error == EBADF && medium_ == Medium::ReadOnly)
      number = kPermissionDenied;
    if (number == kDiskFull) {
      restore_record(original, original_length, written, offset);
      // Disk full is what happened; a refusal of this close would only hide it.
      close_without_raising();
      raise(kDiskFull, Site::WriteRecord);
    }
    if (written > 0)
      restore_record(original, original_length, written, offset);
    raise(number, number == kBadRecordNumber ? Site::WritePosition : Site::WriteRecord);
  }
}

// Puts back the bytes a broken-off write replaced and cuts off what it appended, so the file is
// byte for byte what it was before the toggle.
void NodeFile::restore_record(const Record& original, std::size_t original_length,
                              std::size_t written, std::int64_t offset) {
  const std::size_t replaced = std::min(written, original_length);
  std::size_t restored = 0;
  while (restored < replaced) {
    SystemResult wrote =
        system_.write_at(descriptor_, std::span(original).subspan(restored, replaced - restored),
                         offset + static_cast<std::int64_t>(restored));
    if (wrote.failed())
      raise(error_number(kWrite, wrote.error), Site::RestoreRecord);
    if (wrote.value == 0)
      raise(kDiskFull, Site::RestoreRecord);
    restored += static_cast<std::size_t>(wrote.value);
  }
  if (written > original_length) {
    SystemResult truncated =
        system_.truncate(descriptor_, offset + static_cast<std::int64_t>(original_length));
    if (truncated.failed())
      raise(error_number(kWrite, truncated.error), Site::RestoreRecord);
  }
  SystemResult synced = system_.sync_data(descriptor_);
  if (synced.failed())
    raise(error_number(kSync, synced.error), Site::RestoreRecord);
}

}  // namespace zanth::nodefile
