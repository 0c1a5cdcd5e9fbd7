// The node file: finding and opening it, counting its records, and changing records in place as
// one transaction, without losing another process's change or leaving a half-written record.
#include "nodefile/nodefile.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::FailureDetail;
using runtime::raise;
using runtime::Site;
using namespace runtime::error;

constexpr std::string_view kFileName = "nodes.dat";

// A partial last record counts once it holds more than half a record, 159 bytes or more.
constexpr std::int64_t kHalfRecord = kRecordSize / 2;
constexpr std::int64_t kLargestCount = 32767;
static_assert(sizeof(Record) == kRecordSize, "records lie side by side in a vector as in the file");

// A change reads and writes 64 KiB of the file at a time, and keeps of each record it writes only
// the bytes a change can alter, so that a change of every record of the largest file needs
// little more memory than a change of one. Holding the file's records whole, as read and as
// changed, took 20 MB; fresh memory cost about 1 ms per MB to touch on the machine measured,
// which made changing every record 4.5 times as slow as listing them (now 2.1 to 2.3 times).
constexpr std::size_t kBlockRecords = 65536 / kRecordSize;

// The bytes of a record a change may alter: the flags and the reset fields.
constexpr auto kChangeable = [] {
  std::array<std::size_t, 18> positions{};
  std::size_t next = 0;
  auto add_word = [&](std::size_t offset) {
    positions[next++] = offset;
    positions[next++] = offset + 1;
  };
  positions[next++] = field::kAvailability;
  for (std::size_t offset : field::kClearedBytesBefore)
    positions[next++] = offset;
  for (std::size_t offset : field::kClearedWordsBefore)
    add_word(offset);
  positions[next++] = field::kMirror;
  positions[next++] = field::kClearedByteAfter;
  for (std::size_t offset : field::kClearedWordsAfter)
    add_word(offset);
  for (std::size_t offset : field::kFilledWords)
    add_word(offset);
  if (next != positions.size())
    throw "every changeable byte is listed once";
  return positions;
}();

// 0xFF for every byte a change must leave alone, 0x00 for the changeable ones.
constexpr auto kFixedBytes = [] {
  std::array<std::uint8_t, kRecordSize> mask{};
  mask.fill(0xFF);
  for (std::size_t position : kChangeable)
    mask[position] = 0x00;
  return mask;
}();

// True when `changed` differs from `original` in the changeable bytes alone. It runs for every
// record a change reads, so it is one pass over the record that the compiler can vectorise:
// copying the record and comparing it whole cost /OFF ALL and /ON ALL of the largest file on
// tmpfs about 11% of their time, this pass about 4%.
bool changed_within_fields(const Record& original, const Record& changed) {
  std::uint8_t differences = 0;
  for (std::size_t index = 0; index < kRecordSize; ++index)
    differences |=
        static_cast<std::uint8_t>((original[index] ^ changed[index]) & kFixedBytes[index]);
  return differences == 0;
}

// How long a change waits for another process to finish with the same records.
constexpr std::int64_t kLockPatienceMilliseconds = 1000;
constexpr int kLockRetryMilliseconds = 10;

// A set of sites, one bit each, so that a rule can name several.
using SiteSet = std::uint64_t;
static_assert(runtime::kSiteCount <= 64);

constexpr SiteSet sites(std::initializer_list<Site> members) {
  SiteSet set = 0;
  for (Site site : members)
    set |= SiteSet{1} << static_cast<unsigned>(site);
  return set;
}

constexpr SiteSet kAnySite = ~SiteSet{0};
constexpr SiteSet kOpening = sites({Site::OpenNodeFile, Site::ReopenNodeFile});
// The steps that carry the change to the disk, and the closes after them.
constexpr SiteSet kCommitting = sites({Site::WriteRecord, Site::SyncRecord, Site::RestoreRecord,
                                       Site::CloseAtEnd, Site::CloseCreatedFile});
// The steps that name an offset in the file.
constexpr SiteSet kPositioned =
    sites({Site::FileLength, Site::ReadRecord, Site::WriteRecord, Site::RestoreRecord});

// What a refusal leads to: a run-time error, or one of the open's and the lock's own ways on.
enum class Response { Raise, CreateFile, LowerAccess, OpenAgain, WaitForLock, GoOnUnlocked };

struct RefusalRule {
  Refusal refusal;
  SiteSet sites;
  Response response;
  int number = 0;  // the run-time error when the response is Raise
};

// The first row that names the refusal and the site decides; a refusal with no row is error 75.
constexpr RefusalRule kRefusalRules[] = {
    {Refusal::NotFound, sites({Site::OpenNodeFile}), Response::CreateFile},
    {Refusal::NotFound, sites({Site::ReopenNodeFile, Site::CreateNodeFile}), Response::Raise,
     kFileNotFound},
    {Refusal::AccessRefused, kOpening, Response::LowerAccess},
    {Refusal::WriteProtected, kOpening, Response::LowerAccess},
    {Refusal::PathNotFound, kOpening | sites({Site::CreateNodeFile}), Response::Raise,
     kPathNotFound},
    // Another process created the file a moment earlier: open that one.
    {Refusal::AlreadyExists, sites({Site::CreateNodeFile}), Response::OpenAgain},
    {Refusal::AccessRefused, sites({Site::CreateNodeFile}), Response::Raise, kPathFileAccessError},
    // No room for a new directory entry.
    {Refusal::DiskFull, sites({Site::CreateNodeFile}), Response::Raise, kTooManyFiles},
    {Refusal::DirectoryFull, sites({Site::CreateNodeFile}), Response::Raise, kTooManyFiles},
    {Refusal::WriteProtected, kAnySite, Response::Raise, kPermissionDenied},
    {Refusal::SharingConflict, sites({Site::LockRecord}), Response::WaitForLock},
    {Refusal::Unsupported, sites({Site::LockRecord}), Response::GoOnUnlocked},
    {Refusal::TooManyFiles, kAnySite, Response::Raise, kTooManyFiles},
    {Refusal::SharingConflict, kAnySite, Response::Raise, kPermissionDenied},
    {Refusal::DeviceUnavailable, kAnySite, Response::Raise, kDeviceUnavailable},
    {Refusal::DeviceNotReady, kAnySite, Response::Raise, kDiskNotReady},
    {Refusal::MediaError, kAnySite, Response::Raise, kDiskMediaError},
    {Refusal::WriteFault, kAnySite, Response::Raise, kDeviceFault},
    {Refusal::DeviceError, kAnySite, Response::Raise, kDeviceIoError},
    {Refusal::IoError, kCommitting, Response::Raise, kDeviceFault},
    {Refusal::IoError, kAnySite, Response::Raise, kDeviceIoError},
    {Refusal::DiskFull, kCommitting, Response::Raise, kDiskFull},
    {Refusal::FileTooLarge, kCommitting, Response::Raise, kDiskFull},
    {Refusal::BadPosition, kPositioned, Response::Raise, kBadRecordNumber},
    {Refusal::OutOfMemory, kAnySite, Response::Raise, kOutOfMemory},
};

constexpr RefusalRule rule_for(Site site, Refusal refusal) {
  for (const RefusalRule& rule : kRefusalRules) {
    if (rule.refusal == refusal && (rule.sites & sites({site})) != 0)
      return rule;
  }
  return {refusal, sites({site}), Response::Raise, kPathFileAccessError};
}

// The run-time error of a refusal at a site that has no way on but the error.
constexpr int error_number(Site site, Refusal refusal) {
  const RefusalRule rule = rule_for(site, refusal);
  return rule.response == Response::Raise ? rule.number : kPathFileAccessError;
}

static_assert(error_number(Site::WriteRecord, Refusal::IoError) == kDeviceFault &&
              error_number(Site::ReadRecord, Refusal::IoError) == kDeviceIoError);
static_assert(rule_for(Site::OpenNodeFile, Refusal::NotFound).response == Response::CreateFile);

struct SiteAction {
  Site site;
  std::string_view action;
};

// What each step was doing, in the words of the diagnostic line; a node follows where known.
constexpr SiteAction kSiteActions[] = {
    {Site::OpenNodeFile, "cannot open"},
    {Site::CreateNodeFile, "cannot create"},
    {Site::ReopenNodeFile, "cannot open the new file"},
    {Site::CloseCreatedFile, "cannot close the new file"},
    {Site::FileLength, "cannot take the length"},
    {Site::RecordCount, "more than 32767 records"},
    {Site::LockRecord, "cannot lock"},
    {Site::ReadPosition, "cannot read"},
    {Site::ReadRecord, "cannot read"},
    {Site::ReserveRecords, "cannot reserve disk space for"},
    {Site::WritePosition, "cannot write"},
    {Site::WriteRecord, "cannot write"},
    {Site::SyncRecord, "cannot sync"},
    {Site::RestoreRecord, "cannot put back"},
    {Site::CloseAtEnd, "cannot close"},
};

constexpr std::string_view action_at(Site site) {
  for (const SiteAction& entry : kSiteActions) {
    if (entry.site == site)
      return entry.action;
  }
  return "cannot change";
}

// A node's number as text, in storage of the caller's.
struct NodeText {
  char digits[8];
  std::size_t length;
  explicit NodeText(int node) {
    length =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, node).ptr - digits);
  }
  std::string_view view() const { return {digits, length}; }
};

// Node 0 and below name a position before the file.
[[noreturn]] void raise_node_before_file(int node) {
  const NodeText text(node);
  raise(kBadRecordNumber, Site::ReadPosition, FailureDetail({"node ", text.view()}, 0));
}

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

void store_word(Record& record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::span<std::uint8_t> bytes_of(std::span<Record> records) {
  return {reinterpret_cast<std::uint8_t*>(records.data()), records.size() * kRecordSize};
}

// Node n's record starts (n - 1) x 317 bytes into the file.
std::int64_t record_offset(std::int16_t node) {
  return (std::int64_t{node} - 1) * std::int64_t{kRecordSize};
}

int node_at(std::int64_t offset) {
  return static_cast<int>(offset / std::int64_t{kRecordSize} + 1);
}

std::int64_t record_count_of(std::int64_t length) {
  // The rounded quotient length / 317, in integers: 317 is odd, so no quotient is a tie.
  return (length + kHalfRecord) / std::int64_t{kRecordSize};
}

}  // namespace

void set_availability(Record& record, std::uint8_t flag) {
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
}

std::uint8_t toggle_record(Record& record) {
  const std::uint8_t flag =
      record[field::kAvailability] == kUnavailable ? kAvailable : kUnavailable;
  set_availability(record, flag);
  return flag;
}

std::string_view status_text(std::uint8_t flag) {
  return flag == kAvailable ? "Availible" : "UnAvalible";
}

std::int64_t System::now_milliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void System::pause_milliseconds(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Nodes that follow one another: their records lie side by side in the file and move together.
struct NodeFile::Run {
  std::size_t first;  // index of its first node in the transaction's list
  std::size_t count;
  std::int64_t offset;  // of its first record in the file
};

// Changed records that lie side by side: written, and if need be put back, together.
struct NodeFile::Transfer {
  std::int64_t offset;
  std::size_t count;        // records
  std::size_t written = 0;  // bytes
  std::size_t length() const { return count * kRecordSize; }
};

// What a change works in, all of it taken before the first write so that once a record is
// written nothing can fail for want of memory: a block of records as read, the same block as
// changed, and the changeable bytes that each record written held before, in the order written.
struct NodeFile::Workspace {
  std::vector<Record> read;
  std::vector<Record> changed;
  std::vector<std::uint8_t> undo;
  // The offset of read's first record while read still holds every record of the change, as
  // when the change touches no more than one block; -1 otherwise.
  std::int64_t resident_offset = -1;
};

NodeFile::NodeFile() : NodeFile(platform_system()) {}

NodeFile::NodeFile(System& system) : system_(system) {}

NodeFile::~NodeFile() {
  if (handle_ >= 0)
    system_.close(handle_);
  // The node file lives as long as the run, so this is the run's end: a signal held back since
  // the first write ends the process now when the file is left unchanged. Otherwise the exit
  // status says what was done, and the signal waits until the process has ended.
  if (!left_changed_)
    runtime::release_ending_signals();
}

void NodeFile::open() {
  open_with(Access::ReadWrite, Missing::Create);
}

// A list only reads: read-only access is all it asks for, and a missing file is not made.
void NodeFile::open_to_read() {
  open_with(Access::ReadOnly, Missing::Refuse);
}

void NodeFile::open_with(Access first_access, Missing missing) {
  name_ = kFileName;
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
    const RefusalRule rule = rule_for(site, opened.refusal);
    switch (rule.response) {
      case Response::LowerAccess:
        if (opened.refusal == Refusal::WriteProtected)
          medium_ = Medium::ReadOnly;
        if (access == Access::ReadOnly)
          fail(kPathFileAccessError, site, 0, opened.code);
        // Why the handle cannot read or write, should it then be asked to.
        lowered_code_ = opened.code;
        access = lower(access);
        site = Site::OpenNodeFile;
        break;
      case Response::CreateFile: {
        if (!twin_sought) {
          twin_sought = true;
          if (std::optional<std::string> twin = differently_cased_twin(system_)) {
            name_ = std::move(*twin);
            break;
          }
        }
        if (missing == Missing::Refuse)
          fail(kFileNotFound, site, 0, opened.code);
        name_ = kFileName;
        create_empty(access);
        site = Site::ReopenNodeFile;
        break;
      }
      case Response::Raise:
        fail(rule.number, site, 0, opened.code);
      default:
        fail(kPathFileAccessError, site, 0, opened.code);
    }
  }
}

// Never truncates: a file that another run created a moment earlier is opened, not emptied.
void NodeFile::create_empty(Access access) {
  SystemResult created = system_.open(std::string(kFileName), access, Disposition::CreateNew);
  if (created.failed()) {
    if (rule_for(Site::CreateNodeFile, created.refusal).response != Response::OpenAgain)
      fail_refused(Site::CreateNodeFile, created, 0);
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
  const std::int64_t count = record_count_of(file_length());
  if (count > kLargestCount)
    fail(kOverflow, Site::RecordCount, 0, 0);
  return static_cast<std::int16_t>(count);
}

std::optional<std::uint8_t> NodeFile::toggle_node(std::int16_t node_number) {
  const std::int16_t nodes[] = {node_number};
  std::uint8_t flags[1] = {};
  const ChangeEnding ending = change_records(
      nodes,
      [](Record& record) {
        toggle_record(record);
        return true;
      },
      flags);
  if (ending == ChangeEnding::NodeOutOfRange)
    return std::nullopt;
  return flags[0];
}

std::size_t NodeFile::read_records(std::int16_t first_node, std::span<Record> records) {
  if (first_node < 1)
    raise_node_before_file(first_node);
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

ChangeEnding NodeFile::change_records(std::span<const std::int16_t> nodes, RecordChange change,
                                      std::span<std::uint8_t> flags) {
  // Everything the change needs is taken before the first write, so that once a record is
  // written nothing can fail for want of memory.
  std::vector<Run> runs;
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    if (nodes[index] < 1)
      raise_node_before_file(nodes[index]);
    if (!runs.empty() && nodes[index] == nodes[index - 1] + 1)
      ++runs.back().count;
    else
      runs.push_back({index, 1, record_offset(nodes[index])});
  }
  lock(runs);

  // Another process that honours the locks may have shortened the file meanwhile.
  const std::int64_t length = file_length();
  if (std::any_of(nodes.begin(), nodes.end(),
                  [&](std::int16_t node) { return node > record_count_of(length); }))
    return ChangeEnding::NodeOutOfRange;

  // Which records the change alters, and their flags after it. Each of them is changed again the
  // same way when it is written, read again first unless the whole change is one block that is
  // still at hand; the locks keep it as it was meanwhile.
  Workspace work;
  const std::size_t block_records = std::min(kBlockRecords, nodes.size());
  work.read.resize(block_records);
  work.changed.resize(block_records);
  std::vector<Transfer> transfers;
  std::size_t records_written = 0;
  for (const Run& run : runs) {
    for (std::size_t done = 0; done < run.count; done += block_records) {
      const std::size_t count = std::min(block_records, run.count - done);
      const std::int64_t offset = run.offset + static_cast<std::int64_t>(done * kRecordSize);
      read_block(offset, std::span(work.read).first(count));
      for (std::size_t at = 0; at < count; ++at) {
        Record& changed = work.changed[at];
        changed = work.read[at];
        const bool written = change(changed);
        // The put-back sets back the changeable bytes alone.
        if (!changed_within_fields(work.read[at], changed))
          std::abort();
        flags[run.first + done + at] = changed[field::kAvailability];
        if (!written)
          continue;
        ++records_written;
        const std::int64_t record_at = offset + static_cast<std::int64_t>(at * kRecordSize);
        if (!transfers.empty() &&
            transfers.back().offset + static_cast<std::int64_t>(transfers.back().length()) ==
                record_at)
          ++transfers.back().count;
        else
          transfers.push_back({record_at, 1});
      }
    }
  }

  if (runs.size() == 1 && runs.front().count <= block_records)
    work.resident_offset = runs.front().offset;
  if (!transfers.empty()) {
    work.undo.reserve(records_written * kChangeable.size());
    for (const Transfer& transfer : transfers)
      reserve(transfer.offset, transfer.length());
    // From the first write to the end of the run, a signal sent to end it waits, so that a
    // change is never left half made and the exit status tells what became of it.
    runtime::hold_ending_signals();
    write_transfers(transfers, change, work, length);
    SystemResult synced = system_.sync_data(handle_);
    if (synced.failed()) {
      // Not durable, so not done: the file goes back to what it was, and the run says so.
      put_back(transfers, work, length);
      fail_refused(Site::SyncRecord, synced, node_at(transfers.front().offset));
    }
  }
  // The change is durable now: a close the system refuses says nothing about data that is
  // already on the disk, so it is no failure of the change.
  close_without_raising();
  return ChangeEnding::Committed;
}

void NodeFile::close(Site site) {
  if (const int error = close_without_raising(); error != 0)
    raise(error, site, close_failure_);
}

int NodeFile::close_without_raising() noexcept {
  if (handle_ < 0)
    return 0;
  const int handle = handle_;
  handle_ = -1;
  SystemResult closed = system_.close(handle);
  if (!closed.failed())
    return 0;
  close_failure_ = detail(Site::CloseAtEnd, 0, closed.code);
  return error_number(Site::CloseAtEnd, closed.refusal);
}

const runtime::FailureDetail& NodeFile::close_failure() const noexcept {
  return close_failure_;
}

FailureDetail NodeFile::detail(Site site, int node, int code) const noexcept {
  if (node == 0)
    return FailureDetail({name_, ": ", action_at(site)}, code);
  const NodeText text(node);
  return FailureDetail({name_, ": ", action_at(site), " node ", text.view()}, code);
}

void NodeFile::fail(int number, Site site, int node, int code) const {
  raise(number, site, detail(site, node, code));
}

void NodeFile::fail_refused(Site site, const SystemResult& result, int node) const {
  fail(error_number(site, result.refusal), site, node, reason_code(result));
}

int NodeFile::reason_code(const SystemResult& result) const noexcept {
  // A handle the access fallback left without reading or writing is refused for the reason
  // the open was.
  return result.refusal == Refusal::BadHandle && lowered_code_ != 0 ? lowered_code_ : result.code;
}

bool NodeFile::is_open() const {
  return handle_ >= 0;
}

bool NodeFile::went_unlocked() const {
  return went_unlocked_;
}

// Held from before the read until the close, so that two runs changing the same node one after
// the other each see the other's result. A read-only handle cannot write, so it needs no lock.
void NodeFile::lock(std::span<const Run> runs) {
  if (!writable_handle_)
    return;
  const std::int64_t deadline = system_.now_milliseconds() + kLockPatienceMilliseconds;
  for (const Run& run : runs) {
    for (;;) {
      SystemResult locked = system_.lock_range(handle_, run.offset,
                                               static_cast<std::int64_t>(run.count * kRecordSize));
      if (!locked.failed())
        break;
      const RefusalRule rule = rule_for(Site::LockRecord, locked.refusal);
      const int node = node_at(run.offset);
      if (rule.response == Response::GoOnUnlocked) {
        // The file system offers no locks at all (NFS without a lock manager); the change must
        // still be possible there, but not without saying that it is unguarded.
        went_unlocked_ = true;
        runtime::write_warning(detail(Site::LockRecord, node, locked.code),
                               "going on without a lock");
        return;
      }
      if (rule.response != Response::WaitForLock)
        fail_refused(Site::LockRecord, locked, node);
      if (system_.now_milliseconds() >= deadline) {
        const NodeText text(node);
        raise(kPermissionDenied, Site::LockRecord,
              FailureDetail({name_, ": node ", text.view(), " is locked by another process"}, 0));
      }
      system_.pause_milliseconds(kLockRetryMilliseconds);
    }
  }
}

// Reads on after a partial transfer: only the end of the file makes a partial record, whose
// missing bytes stay as they are. Returns how many bytes arrived; a refusal raises at `site`,
// where a position that the read of a record cannot take has a site of its own.
std::size_t NodeFile::read_bytes(std::int64_t offset, std::span<std::uint8_t> bytes, Site site) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    SystemResult read =
        system_.read_at(handle_, bytes.subspan(filled), offset + static_cast<std::int64_t>(filled));
    if (read.failed()) {
      const int number = error_number(site, read.refusal);
      const bool position = site == Site::ReadRecord && number == kBadRecordNumber;
      fail(number, position ? Site::ReadPosition : site, node_at(offset), reason_code(read));
    }
    if (read.value == 0)
      break;
    filled += static_cast<std::size_t>(read.value);
  }
  return filled;
}

// The disk space of the records is set aside before the first byte is written, so that a full
// disk refuses the change while the file is still untouched rather than in the middle of it,
// where the put-back could be cut short as well. A file system that cannot set space aside
// goes on without; any other refusal is left for the write to meet.
void NodeFile::reserve(std::int64_t offset, std::size_t length) {
  if (!writable_handle_)
    return;
  SystemResult reserved = system_.reserve(handle_, offset, static_cast<std::int64_t>(length));
  if (reserved.refusal == Refusal::DiskFull)
    fail(kDiskFull, Site::ReserveRecords, node_at(offset), reserved.code);
}

// Writes the transfers one after another, a block at a time, each block read again, changed
// and its old changeable bytes kept, continuing a partial write. When the system refuses,
// everything written goes back before the error; when it refuses for want of space, or accepts
// nothing more, the file is also closed before error 61.
void NodeFile::write_transfers(std::span<Transfer> transfers, RecordChange change, Workspace& work,
                               std::int64_t old_length) {
  const std::size_t block_length = work.read.size() * kRecordSize;
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    Transfer& transfer = transfers[index];
    const std::span<const Transfer> begun = transfers.first(index + 1);
    for (std::size_t start = 0; start < transfer.length(); start += block_length) {
      const std::size_t count = std::min(block_length, transfer.length() - start) / kRecordSize;
      const std::int64_t block_offset = transfer.offset + static_cast<std::int64_t>(start);
      std::span<const Record> source;
      if (work.resident_offset >= 0) {
        // The first pass read the whole change as one block, and the locks have kept it so.
        source = std::span(work.read).subspan(
            static_cast<std::size_t>((block_offset - work.resident_offset) / kRecordSize), count);
      } else {
        try {
          read_block(block_offset, std::span(work.read).first(count));
        } catch (const runtime::RunTimeError&) {
          if (index > 0 || transfer.written > 0)
            put_back(begun, work, old_length);
          throw;
        }
        source = std::span(work.read).first(count);
      }
      for (std::size_t at = 0; at < count; ++at) {
        work.changed[at] = source[at];
        change(work.changed[at]);
        for (std::size_t position : kChangeable)
          work.undo.push_back(source[at][position]);
      }
      const std::span<const std::uint8_t> block = bytes_of(std::span(work.changed).first(count));
      while (transfer.written < start + block.size()) {
        SystemResult wrote =
            system_.write_at(handle_, block.subspan(transfer.written - start),
                             transfer.offset + static_cast<std::int64_t>(transfer.written));
        if (!wrote.failed() && wrote.value > 0) {
          transfer.written += static_cast<std::size_t>(wrote.value);
          left_changed_ = true;
          continue;
        }
        int number = wrote.failed() ? error_number(Site::WriteRecord, wrote.refusal) : kDiskFull;
        if (wrote.refusal == Refusal::BadHandle && medium_ == Medium::ReadOnly)
          number = kPermissionDenied;
        const int node = node_at(transfer.offset + static_cast<std::int64_t>(transfer.written));
        if (number == kDiskFull) {
          put_back(begun, work, old_length);
          // Disk full is what happened; a refusal of this close would only hide it.
          close_without_raising();
          fail(kDiskFull, Site::WriteRecord, node, wrote.code);
        }
        if (index > 0 || transfer.written > 0)
          put_back(begun, work, old_length);
        fail(number, number == kBadRecordNumber ? Site::WritePosition : Site::WriteRecord, node,
             reason_code(wrote));
      }
    }
  }
}

// Puts back the bytes the transfers replaced and cuts off what they appended, so the file is
// byte for byte what it was before the change, and makes that durable. What was written is read
// back a block at a time and its changeable bytes set back to what they held.
void NodeFile::put_back(std::span<const Transfer> transfers, Workspace& work,
                        std::int64_t old_length) {
  const std::span<std::uint8_t> buffer = bytes_of(work.read);
  bool appended = false;
  std::size_t first_record = 0;  // the transfer's first record among those written
  for (const Transfer& transfer : transfers) {
    const std::int64_t end = transfer.offset + static_cast<std::int64_t>(transfer.written);
    appended = appended || end > old_length;
    const std::size_t replaced = static_cast<std::size_t>(std::clamp<std::int64_t>(
        old_length - transfer.offset, 0, static_cast<std::int64_t>(transfer.written)));
    for (std::size_t start = 0; start < replaced; start += buffer.size()) {
      const std::span<std::uint8_t> block = buffer.first(std::min(buffer.size(), replaced - start));
      const std::int64_t block_offset = transfer.offset + static_cast<std::int64_t>(start);
      const int node = node_at(block_offset);
      const std::size_t filled = read_bytes(block_offset, block, Site::RestoreRecord);
      for (std::size_t record = 0; record * kRecordSize < block.size(); ++record) {
        const std::size_t undo = (first_record + start / kRecordSize + record) * kChangeable.size();
        for (std::size_t byte = 0; byte < kChangeable.size(); ++byte) {
          const std::size_t at = record * kRecordSize + kChangeable[byte];
          if (at < filled)
            block[at] = work.undo[undo + byte];
        }
      }
      std::size_t restored = 0;
      while (restored < filled) {
        SystemResult wrote = system_.write_at(handle_, block.subspan(restored, filled - restored),
                                              block_offset + static_cast<std::int64_t>(restored));
        if (wrote.failed())
          fail_refused(Site::RestoreRecord, wrote, node);
        if (wrote.value == 0)
          fail(kDiskFull, Site::RestoreRecord, node, 0);
        restored += static_cast<std::size_t>(wrote.value);
      }
    }
    first_record += transfer.count;
  }
  if (appended) {
    SystemResult truncated = system_.truncate(handle_, old_length);
    if (truncated.failed())
      fail_refused(Site::RestoreRecord, truncated, node_at(transfers.front().offset));
  }
  SystemResult synced = system_.sync_data(handle_);
  if (synced.failed())
    fail_refused(Site::RestoreRecord, synced, node_at(transfers.front().offset));
  left_changed_ = false;
}

}  // namespace zanth::nodefile
