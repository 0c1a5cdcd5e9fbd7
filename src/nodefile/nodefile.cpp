// The node file: finding and opening it, its record count, reading its records and closing it.
// The change of records is in change.cpp; which error a refused call becomes, in refusals.cpp.
#include "nodefile/nodefile.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "nodefile/record.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::FailureDetail;
using runtime::Site;

constexpr std::string_view kFileName = "nodes.dat";
constexpr std::int64_t kLargestCount = 32767;

constexpr Access lower(Access access) {
  return access == Access::ReadWrite ? Access::WriteOnly : Access::ReadOnly;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return runtime::ascii_upper(x) == runtime::ascii_upper(y);
         });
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

bool opens_the_file(Site site) {
  return site == Site::OpenNodeFile || site == Site::ReopenNodeFile || site == Site::CreateNodeFile;
}

}  // namespace

std::int64_t System::now_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void System::pause_milliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

NodeFile::NodeFile() : NodeFile(platform_system()) {}

NodeFile::NodeFile(System& system) : system_(system) {}

NodeFile::~NodeFile() {
  if (handle_ >= 0)
    system_.close(handle_);
  // The node file lives as long as the run, so this is the run's end: a signal held back since
  // the first write ends the process now when the file is left unchanged. Otherwise the exit
  // status says what was done, and the signal waits until the process has ended.
  release_signals_if_unchanged();
}

void NodeFile::release_signals_if_unchanged() noexcept {
  if (!left_changed_)
    runtime::release_ending_signals();
}

void NodeFile::open() {
  open_with(Access::ReadWrite, Missing::Create);
}

void NodeFile::open_existing() {
  open_with(Access::ReadWrite, Missing::Refuse);
}

// A list only reads: read-only access is all it asks for, and a missing file is not made.
void NodeFile::open_to_read() {
  open_with(Access::ReadOnly, Missing::Refuse);
}

void NodeFile::open_with(Access first_access, Missing missing) {
  first_access_ = first_access;
  missing_ = missing;
  name_ = kFileName;
  lowered_code_ = 0;
  write_protected_medium_ = false;
  bool twin_sought = false;
  Site site = Site::OpenNodeFile;
  Access access = first_access;
  for (;;) {
    SystemResult opened = system_.open(name_, access, Disposition::Existing);
    if (!opened.failed()) {
      handle_ = static_cast<int>(opened.value);
      writable_handle_ = access != Access::ReadOnly;
      return;
    }
    const Verdict decided = verdict(site, opened.refusal);
    switch (decided.response) {
      case Response::LowerAccess:
        if (opened.refusal == Refusal::WriteProtected)
          write_protected_medium_ = true;
        if (access == Access::ReadOnly)
          fail(decided, opened, 0);
        // Why the handle cannot read or write, should it then be asked to.
        lowered_code_ = opened.code;
        access = lower(access);
        site = Site::OpenNodeFile;
        break;
      case Response::CreateFile:
        if (!twin_sought) {
          twin_sought = true;
          if (std::optional<std::string> twin = differently_cased_twin(system_)) {
            name_ = std::move(*twin);
            break;
          }
        }
        if (missing == Missing::Refuse)
          fail(decided, opened, 0);
        name_ = kFileName;
        create_empty(access);
        site = Site::ReopenNodeFile;
        break;
      case Response::OpenAfresh:
        if (fresh_open_tried_)
          fail(decided, opened, 0);
        fresh_open_tried_ = true;
        system_.forget_name(name_);
        break;
      default:
        fail(decided, opened, 0);
    }
  }
}

// Gives up the handle for one opened by the same name as the first was, when the file it had
// open has turned out stale or replaced: nothing of that file is needed any more, so neither is
// its close.
void NodeFile::open_afresh() {
  close_without_raising();
  system_.forget_name(name_);
  open_with(first_access_, missing_);
}

// Never truncates: a file that another run created a moment earlier is opened, not emptied.
void NodeFile::create_empty(Access access) {
  SystemResult created = system_.open(std::string(kFileName), access, Disposition::CreateNew);
  if (created.failed()) {
    const Verdict decided = verdict(Site::CreateNodeFile, created.refusal);
    if (decided.response != Response::OpenAgain)
      fail(decided, created, 0);
    return;
  }
  SystemResult closed = system_.close(static_cast<int>(created.value));
  if (closed.failed())
    fail_refused(Site::CloseCreatedFile, closed, 0);
}

std::int64_t NodeFile::file_length() {
  SystemResult length = system_.file_length(handle_);
  if (length.failed())
    fail_refused(Site::FileLength, length, 0);
  return length.value;
}

std::int16_t NodeFile::record_count() {
  SystemResult length = system_.file_length(handle_);
  if (length.failed() && !fresh_open_tried_ &&
      verdict(Site::FileLength, length.refusal).response == Response::OpenAfresh) {
    fresh_open_tried_ = true;
    open_afresh();
    length = system_.file_length(handle_);
  }
  if (length.failed())
    fail_refused(Site::FileLength, length, 0);
  const std::int64_t count = record_count_of(length.value);
  if (count > kLargestCount)
    fail(verdict(Site::RecordCount, Finding::TooManyRecords), {}, 0);
  return static_cast<std::int16_t>(count);
}

std::size_t NodeFile::read_records(std::int16_t first_node, std::span<Record> records) {
  if (first_node < 1)
    raise_before_the_file(first_node);
  const std::size_t filled = read_block(record_offset(first_node), records);
  return std::min(records.size(),
                  static_cast<std::size_t>(record_count_of(static_cast<std::int64_t>(filled))));
}

std::size_t NodeFile::read_block(std::int64_t offset, std::span<Record> records) {
  const std::span<std::uint8_t> bytes = bytes_of(records);
  const std::size_t filled = read_bytes(offset, bytes, Site::ReadRecord);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end(), std::uint8_t{0});
  return filled;
}

// Reads on after a partial transfer: only the end of the file makes a partial record, whose
// missing bytes stay as they are. Returns how many bytes arrived; a refusal raises at `site`.
// A read that another process's lock refuses is tried again, for as long as a run waits for a
// lock; the first such refusal of the run starts that wait.
std::size_t NodeFile::read_bytes(std::int64_t offset, std::span<std::uint8_t> bytes, Site site) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::int64_t at = offset + static_cast<std::int64_t>(filled);
    SystemResult read = system_.read_at(handle_, bytes.subspan(filled), at);
    if (read.failed()) {
      const Verdict decided = verdict(site, read.refusal, medium());
      if (decided.response != Response::WaitForLock)
        fail(decided, read, node_at(offset));
      if (read_deadline_ < 0)
        read_deadline_ = system_.now_milliseconds() + kLockPatienceMilliseconds;
      if (system_.now_milliseconds() >= read_deadline_)
        fail_locked(decided, at, static_cast<std::int64_t>(bytes.size() - filled));
      system_.pause_milliseconds(kLockRetryMilliseconds);
      continue;
    }
    if (read.value == 0)
      break;
    filled += static_cast<std::size_t>(read.value);
  }
  return filled;
}

int NodeFile::close_without_raising() noexcept {
  if (handle_ < 0)
    return 0;
  const int handle = handle_;
  handle_ = -1;
  SystemResult closed = system_.close(handle);
  if (!closed.failed())
    return 0;
  close_failure_ = failure_detail(name_, Site::CloseAtEnd, 0, closed.code);
  return verdict(Site::CloseAtEnd, closed.refusal).number;
}

const runtime::FailureDetail& NodeFile::close_failure() const noexcept {
  return close_failure_;
}

bool NodeFile::is_open() const {
  return handle_ >= 0;
}

Medium NodeFile::medium() const noexcept {
  return write_protected_medium_ ? Medium::WriteProtected : Medium::Writable;
}

void NodeFile::fail(const Verdict& decided, const SystemResult& result, int node) const {
  if (result.refusal == Refusal::NotAFile)
    runtime::raise(decided.number, decided.site, not_a_file_detail(name_, result.kind));
  const int code = reason_code(decided.site, result);
  runtime::raise(decided.number, decided.site, failure_detail(name_, decided.site, node, code));
}

void NodeFile::fail_refused(Site site, const SystemResult& result, int node) const {
  fail(verdict(site, result.refusal, medium()), result, node);
}

void NodeFile::fail_locked(const Verdict& decided, std::int64_t offset, std::int64_t length) const {
  // The lock may be gone by now; then the range's first node is the one that was held.
  const LockHolder holder = system_.lock_holder(handle_, offset, length);
  const int node = node_at(holder.offset >= 0 ? holder.offset : offset);
  runtime::raise(decided.number, decided.site, locked_detail(name_, node, holder.process));
}

int NodeFile::reason_code(Site site, const SystemResult& result) const noexcept {
  // A handle the access fallback left without reading or writing is refused for the reason the
  // open was.
  const bool handle_refused =
      result.refusal == Refusal::BadHandle || result.refusal == Refusal::AccessRefused;
  return handle_refused && !opens_the_file(site) && lowered_code_ != 0 ? lowered_code_
                                                                       : result.code;
}

}  // namespace zanth::nodefile
