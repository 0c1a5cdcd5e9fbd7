// The node file as this run has it open: finding and opening it, its record count, reading its
// records and closing it. The change of records is in transaction.cpp; which error a refused
// call becomes, in refusals.cpp.
#include "nodefile/open_file.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "nodefile/nodefile.h"
#include "nodefile/record.h"
#include "nodefile/refusals.h"
#include "nodefile/system.h"

namespace zanth::nodefile {
namespace {

using runtime::FailureDetail;
using runtime::Site;

constexpr std::string_view kFileName = "nodes.dat";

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

NodeFile::NodeFile(System& system) : file_(std::make_unique<OpenFile>(system)) {}

NodeFile::~NodeFile() {
  if (file_->handle >= 0)
    file_->system.close(file_->handle);
  // The node file lives as long as the run, so this is the run's end: a signal held back since
  // the first write ends the process now when the file is left unchanged. Otherwise the exit
  // status says what was done, and the signal waits until the process has ended.
  release_signals_if_unchanged();
}

void NodeFile::release_signals_if_unchanged() noexcept {
  if (!file_->left_changed)
    runtime::release_ending_signals();
}

void NodeFile::set_options(Options options) {
  file_->options = std::move(options);
  file_->read_wait = LockWait{file_->options.lock_patience_milliseconds};
}

void NodeFile::open() {
  file_->open_with(Access::ReadWrite, OpenFile::Missing::Create);
}

void NodeFile::open_existing() {
  file_->open_with(Access::ReadWrite, OpenFile::Missing::Refuse);
}

// A list only reads: read-only access is all it asks for, and a missing file is not made.
// It takes no lock, so nothing tells this machine's cache that another machine changed the
// file: GlusterFS's client showed a node's old state for minutes after another client switched
// it. Where the file is shared, the count and the records are asked of its file system.
void NodeFile::open_to_read() {
  file_->open_with(Access::ReadOnly, OpenFile::Missing::Refuse);
  file_->file_system_facts();
}

// A path named from outside is used as it is: only "nodes.dat" found in the current folder may
// stand for a differently-cased twin.
void OpenFile::open_with(Access first, Missing when_missing) {
  first_access = first;
  missing = when_missing;
  const bool named = !options.path.empty();
  name = named ? options.path : std::string(kFileName);
  lowered_code = 0;
  write_protected_medium = false;
  bool twin_sought = named;
  Site site = Site::OpenNodeFile;
  Access access = first;
  for (;;) {
    SystemResult opened = system.open(name, access, Disposition::Existing);
    if (!opened.failed()) {
      handle = static_cast<int>(opened.value);
      identity = opened.identity;
      writable = access != Access::ReadOnly;
      return;
    }
    const Verdict decided = verdict(site, opened.refusal);
    switch (decided.response) {
      case Response::LowerAccess:
        if (opened.refusal == Refusal::WriteProtected)
          write_protected_medium = true;
        if (access == Access::ReadOnly)
          fail(decided, opened, 0);
        // Why the handle cannot read or write, should it then be asked to.
        lowered_code = opened.code;
        access = lower(access);
        site = Site::OpenNodeFile;
        break;
      case Response::CreateFile:
        if (!twin_sought) {
          twin_sought = true;
          if (std::optional<std::string> twin = differently_cased_twin(system)) {
            name = std::move(*twin);
            break;
          }
        }
        if (when_missing == Missing::Refuse)
          fail(decided, opened, 0);
        name = named ? options.path : std::string(kFileName);
        create_empty(access);
        site = Site::ReopenNodeFile;
        break;
      case Response::RenewStaleHandle:
        if (fresh_open_tried)
          fail(decided, opened, 0);
        fresh_open_tried = true;
        system.forget_name(name);
        break;
      default:
        fail(decided, opened, 0);
    }
  }
}

// Used when the file it had open has turned out stale or replaced: nothing of that file is
// needed any more, so neither is its close.
void OpenFile::open_afresh() {
  close_without_raising();
  system.forget_name(name);
  open_with(first_access, missing);
}

// Never truncates: a file that another run created a moment earlier is opened, not emptied.
void OpenFile::create_empty(Access access) {
  SystemResult created = system.open(name, access, Disposition::CreateNew);
  if (created.failed()) {
    const Verdict decided = verdict(Site::CreateNodeFile, created.refusal);
    if (decided.response != Response::TakeAsCreated)
      fail(decided, created, 0);
    return;
  }
  SystemResult closed = system.close(static_cast<int>(created.value));
  if (closed.failed())
    fail_refused(Site::CloseCreatedFile, closed, 0);
}

std::int64_t OpenFile::file_length() {
  SystemResult length = system.file_length(handle);
  if (length.failed())
    fail_refused(Site::FileLength, length, 0);
  return length.value;
}

FileSystemFacts OpenFile::file_system_facts() {
  FileSystemFacts facts;
  if (system.file_system(handle, facts).failed()) {
    facts = FileSystemFacts{};
    facts.storage = Storage::Shared;
  }
  storage = facts.storage;
  return facts;
}

std::int16_t NodeFile::record_count() {
  OpenFile& file = *file_;
  auto asked = [&file] {
    return file.storage == Storage::Shared ? file.system.stored_file_length(file.handle)
                                           : file.system.file_length(file.handle);
  };
  SystemResult length = asked();
  if (length.failed() && !file.fresh_open_tried &&
      verdict(Site::FileLength, length.refusal).response == Response::RenewStaleHandle) {
    file.fresh_open_tried = true;
    file.open_afresh();
    length = asked();
  }
  if (length.failed())
    file.fail_refused(Site::FileLength, length, 0);
  const std::int64_t count = record_count_of(length.value);
  if (count > kLargestRecordCount)
    file.fail(verdict(Site::RecordCount, Finding::TooManyRecords), {}, 0);
  return static_cast<std::int16_t>(count);
}

std::size_t NodeFile::read_records(std::int16_t first_node, std::span<Record> records) {
  if (first_node < 1)
    raise_before_the_file(first_node);
  if (file_->storage == Storage::Shared)
    file_->system.forget_cached_range(file_->handle, record_offset(first_node),
                                      static_cast<std::int64_t>(records.size() * kRecordSize));
  const std::size_t filled = file_->read_block(record_offset(first_node), records);
  return std::min(records.size(),
                  static_cast<std::size_t>(record_count_of(static_cast<std::int64_t>(filled))));
}

const std::string& NodeFile::name() const {
  return file_->name;
}

std::size_t OpenFile::read_block(std::int64_t offset, std::span<Record> records) {
  const std::span<std::uint8_t> bytes = bytes_of(records);
  const std::size_t filled = read_bytes(offset, bytes, Site::ReadRecord);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end(), std::uint8_t{0});
  return filled;
}

// A read that another process's lock refuses is tried again, for as long as a run waits for a
// lock; the first such refusal of the run starts that wait.
std::size_t OpenFile::read_bytes(std::int64_t offset, std::span<std::uint8_t> bytes, Site site) {
  std::size_t filled = 0;
  for (;;) {
    const SystemResult read = read_on(offset, bytes, filled);
    if (!read.failed())
      return filled;
    const Verdict decided = verdict(site, read.refusal, medium());
    if (decided.response != Response::WaitForLock)
      fail(decided, read, node_at(offset));
    if (!read_wait.lasts(system))
      fail_locked(decided, offset + static_cast<std::int64_t>(filled),
                  static_cast<std::int64_t>(bytes.size() - filled), read_wait);
    read_wait.pause(system);
  }
}

// Only the end of the file makes a partial record, whose missing bytes stay as they are.
SystemResult OpenFile::read_on(std::int64_t offset, std::span<std::uint8_t> bytes,
                               std::size_t& filled) {
  while (filled < bytes.size()) {
    SystemResult read =
        system.read_at(handle, bytes.subspan(filled), offset + static_cast<std::int64_t>(filled));
    if (read.failed())
      return read;
    if (read.value == 0)
      break;
    filled += static_cast<std::size_t>(read.value);
  }
  return {};
}

void OpenFile::close(Moment moment) {
  if (handle < 0)
    return;
  const int closing = handle;
  handle = -1;
  const SystemResult closed = system.close(closing);
  if (closed.failed())
    fail_unless_going_on(verdict(Site::CloseAtEnd, closed.refusal, medium(), moment), closed, 0);
}

int OpenFile::close_without_raising(Moment moment) noexcept {
  if (handle < 0)
    return 0;
  const int closing = handle;
  handle = -1;
  SystemResult closed = system.close(closing);
  if (!closed.failed())
    return 0;
  const Verdict decided = verdict(Site::CloseAtEnd, closed.refusal, medium(), moment);
  if (decided.response == Response::GoOn)
    return 0;
  close_failure = failure_detail(name, Site::CloseAtEnd, 0, closed.code);
  return decided.number;
}

void NodeFile::close_after_reading() {
  file_->close(Moment::OnlyRead);
}

int NodeFile::close_without_raising(Ending ending) noexcept {
  return file_->close_without_raising(ending == Ending::AfterError ? Moment::AfterError
                                                                   : Moment::Midway);
}

const runtime::FailureDetail& NodeFile::close_failure() const noexcept {
  return file_->close_failure;
}

bool NodeFile::is_open() const {
  return file_->handle >= 0;
}

Medium OpenFile::medium() const noexcept {
  return write_protected_medium ? Medium::WriteProtected : Medium::Writable;
}

void OpenFile::fail(const Verdict& decided, const SystemResult& result, int node) const {
  if (result.refusal == Refusal::NotAFile)
    runtime::raise(decided.number, decided.site, not_a_file_detail(name, result.kind));
  if (result.refusal == Refusal::NotFound && result.kind == FileKind::DanglingLink)
    runtime::raise(decided.number, decided.site, dangling_link_detail(name));
  // A missing file says where it was looked for: from cron, the current folder is seldom the one
  // the user thinks of.
  if (result.refusal == Refusal::NotFound && opens_the_file(decided.site))
    runtime::raise(decided.number, decided.site, missing_here_detail());
  const int code = reason_code(decided.site, result);
  runtime::raise(decided.number, decided.site, failure_detail(name, decided.site, node, code));
}

void OpenFile::fail_refused(Site site, const SystemResult& result, int node) const {
  fail(verdict(site, result.refusal, medium()), result, node);
}

void OpenFile::fail_unless_going_on(const Verdict& decided, const SystemResult& result,
                                    int node) const {
  if (decided.response != Response::GoOn)
    fail(decided, result, node);
}

// A lock refused with no holder to be found, or a call that alone outlasted the patience, is the
// file system's doing: a GlusterFS brick or a MooseFS master that stops answering refuses the
// lock after many seconds with no process holding it.
void OpenFile::fail_locked(const Verdict& decided, std::int64_t offset, std::int64_t length,
                           const LockWait& wait) const {
  const bool slow_call = wait.last_call > wait.patience;
  const LockHolder holder = slow_call ? LockHolder{} : system.lock_holder(handle, offset, length);
  if (slow_call || holder.offset < 0)
    runtime::raise(decided.number, decided.site,
                   late_lock_detail(name, node_at(offset), wait.waited, slow_call));
  runtime::raise(decided.number, decided.site,
                 locked_detail(name, node_at(holder.offset), holder.process, wait.patience));
}

runtime::FailureDetail OpenFile::missing_here_detail() const {
  if (!options.path.empty())
    return missing_file_detail(name, true, {});
  std::string folder;
  try {
    folder = system.current_folder();
  } catch (const std::bad_alloc&) {
    // The line then names no folder; the error is the one that was found.
  }
  return missing_file_detail(name, false, folder);
}

int OpenFile::reason_code(Site site, const SystemResult& result) const noexcept {
  // A handle the access fallback left without reading or writing is refused for the reason the
  // open was.
  const bool handle_refused =
      result.refusal == Refusal::BadHandle || result.refusal == Refusal::AccessRefused;
  return handle_refused && !opens_the_file(site) && lowered_code != 0 ? lowered_code : result.code;
}

}  // namespace zanth::nodefile
