// The refusal rules: which run-time error a script sees when a call of the node file fails, from
// the kind of refusal (or what the node file found wrong itself) and the call site, and the words
// of the diagnostic line. The platform files only sort their codes into kinds; every choice of
// an error number is a row here.
#include "nodefile/refusals.h"

#include <array>
#include <initializer_list>

namespace zanth::nodefile {
namespace {

using runtime::FailureDetail;
using runtime::Site;
using namespace runtime::error;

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
// The sites that carry the change to the disk, and the closes after them.
constexpr SiteSet kCommitting = sites({Site::WriteRecord, Site::SyncRecord, Site::PutBackRecord,
                                       Site::CloseAtEnd, Site::CloseCreatedFile});

// A rule naming this failure matches every refusal of the system.
constexpr Failure kAnyRefusal = Refusal::None;

// What a rule asks beyond the site and the failure: a handle that the access fallback opened
// read-only because the medium took no writes, or the moment the call comes at.
enum class When : std::uint8_t {
  Always,
  WriteProtectedMedium,
  Committed,
  OnlyRead,
  UntakenBytes,
  AfterError,
};

constexpr bool holds(When when, Medium medium, Moment moment) {
  switch (when) {
    case When::Always:
      return true;
    case When::WriteProtectedMedium:
      return medium == Medium::WriteProtected;
    case When::Committed:
      return moment == Moment::Committed;
    case When::OnlyRead:
      return moment == Moment::OnlyRead;
    case When::UntakenBytes:
      return moment == Moment::UntakenBytes;
    case When::AfterError:
      return moment == Moment::AfterError;
  }
  return false;
}

// The site a rule's report names when it is not the call's own.
constexpr Site kCallSite = Site::Count;

struct RefusalRule {
  Failure failure;
  SiteSet sites;
  Response response;
  int number = kPathFileAccessError;  // for Raise, and for any other way on once it is closed
  Site reported_at = kCallSite;
  When when = When::Always;
};

// The first row that names the failure, the site and the handle decides; a failure with no row
// is error 75 at its site.
constexpr RefusalRule kRefusalRules[] = {
    // Refusals that lose nothing, whatever their kind. Once the change is durable, a refused
    // close says nothing about data already on the disk. A listing writes nothing through its
    // handle, so its refused close loses nothing either. A refused write may leave the bytes it
    // was given in the kernel's cache, which the put-back sets right by writing the old bytes
    // over them; the disk holds none of them, so a refusal of that put-back ends it and leaves
    // the run's error as it was. A close after the run has failed tells nothing new: the
    // client of a file system that failed the lock (a killed FUSE client) fails the close too,
    // and one failure is one line and one status.
    {kAnyRefusal, sites({Site::CloseAtEnd}), Response::GoOn, kPathFileAccessError, kCallSite,
     When::Committed},
    {kAnyRefusal, sites({Site::CloseAtEnd}), Response::GoOn, kPathFileAccessError, kCallSite,
     When::AfterError},
    {kAnyRefusal, sites({Site::CloseAtEnd}), Response::GoOn, kPathFileAccessError, kCallSite,
     When::OnlyRead},
    {kAnyRefusal, sites({Site::PutBackRecord}), Response::GoOn, kPathFileAccessError, kCallSite,
     When::UntakenBytes},
    {Finding::NothingWritten, sites({Site::PutBackRecord}), Response::GoOn, kPathFileAccessError,
     kCallSite, When::UntakenBytes},

    // Finding the file: create it when missing (an open that may not create, a listing's or a
    // change's of named nodes, raises 53), fall back to lower access when refused (75 when
    // read-only is refused too).
    {Refusal::NotFound, sites({Site::OpenNodeFile}), Response::CreateFile, kFileNotFound},
    {Refusal::NotFound, sites({Site::ReopenNodeFile, Site::CreateNodeFile}), Response::Raise,
     kFileNotFound},
    {Refusal::AccessRefused, kOpening, Response::LowerAccess},
    {Refusal::WriteProtected, kOpening, Response::LowerAccess},
    {Refusal::PathNotFound, kOpening | sites({Site::CreateNodeFile}), Response::Raise,
     kPathNotFound},
    // An open for writing that must first copy the file to where it can be changed (an overlay's
    // upper layer, as in a container) needs room for the copy there.
    {Refusal::DiskFull, kOpening, Response::Raise, kDiskFull},
    // Another process created the file a moment earlier: open that one.
    {Refusal::AlreadyExists, sites({Site::CreateNodeFile}), Response::TakeAsCreated},
    {Refusal::AccessRefused, sites({Site::CreateNodeFile}), Response::Raise, kPathFileAccessError},
    // No room for a new directory entry.
    {Refusal::DiskFull, sites({Site::CreateNodeFile}), Response::Raise, kTooManyFiles},
    {Refusal::DirectoryFull, sites({Site::CreateNodeFile}), Response::Raise, kTooManyFiles},
    // A directory, a FIFO or a device holds no records, whichever action opens it.
    {Refusal::NotAFile, kAnySite, Response::Raise, kPathFileAccessError},
    {Finding::TooManyRecords, sites({Site::RecordCount}), Response::Raise, kOverflow},
    {Finding::BeforeTheFile, kAnySite, Response::Raise, kBadRecordNumber, Site::ReadPosition},

    // The lock: wait for another process's lock, up to the patience (then 70). POSIX record
    // locks report a lock taken elsewhere as refused access as well, and a kernel or file system
    // without them as a bad argument; the ranges locked always lie within what a file can hold.
    {Refusal::SharingConflict, sites({Site::LockRecord}), Response::WaitForLock, kPermissionDenied},
    {Refusal::AccessRefused, sites({Site::LockRecord}), Response::WaitForLock, kPermissionDenied},
    {Refusal::Unsupported, sites({Site::LockRecord}), Response::GoOnUnlocked},
    {Refusal::BadPosition, sites({Site::LockRecord}), Response::GoOnUnlocked},
    // A file that other processes replaced again and again while the run waited is as busy as
    // one whose records they kept locked.
    {Finding::KeptReplaced, sites({Site::LockRecord}), Response::Raise, kPermissionDenied},

    // A handle that went stale because another machine replaced or removed the file, met at the
    // open, the record count or the lock, before anything is read: given up once for a fresh
    // open of the name. A second time, or under the lock, it is a drive that is not ready.
    {Refusal::StaleHandle, sites({Site::OpenNodeFile, Site::FileLength, Site::LockRecord}),
     Response::RenewStaleHandle, kDiskNotReady},

    // Where locks bind reads too (Windows), a list that reads a record another run has locked
    // waits as a change waits for the lock, up to the same patience.
    {Refusal::SharingConflict, sites({Site::ReadRecord}), Response::WaitForLock, kPermissionDenied},

    // Setting disk space aside: a full disk refuses the change before anything is written, and
    // so does a copy-on-write disk without room for the change twice over; any other refusal is
    // left for the write to meet.
    {Refusal::DiskFull, sites({Site::ReserveRecords}), Response::Raise, kDiskFull},
    {Finding::NoRoomToCopy, sites({Site::ReserveRecords}), Response::Raise, kDiskFull},
    {kAnyRefusal, sites({Site::ReserveRecords}), Response::GoOn},

    // The write. A full disk, or a write that accepts nothing more, is put back and the file
    // closed before error 61: disk full is what happened, and a refusal of that close would only
    // hide it. A handle the fallback left read-only on a write-protected medium is refused its
    // write as that medium would be.
    {Refusal::DiskFull, sites({Site::WriteRecord}), Response::RaiseClosed, kDiskFull},
    {Refusal::FileTooLarge, sites({Site::WriteRecord}), Response::RaiseClosed, kDiskFull},
    {Finding::NothingWritten, sites({Site::WriteRecord}), Response::RaiseClosed, kDiskFull},
    {Finding::NothingWritten, sites({Site::PutBackRecord}), Response::Raise, kDiskFull},
    {Refusal::BadHandle, sites({Site::WriteRecord}), Response::Raise, kPermissionDenied, kCallSite,
     When::WriteProtectedMedium},
    {Refusal::AccessRefused, sites({Site::WriteRecord}), Response::Raise, kPermissionDenied,
     kCallSite, When::WriteProtectedMedium},

    // Any site.
    {Refusal::WriteProtected, kAnySite, Response::Raise, kPermissionDenied},
    {Refusal::TooManyFiles, kAnySite, Response::Raise, kTooManyFiles},
    {Refusal::SharingConflict, kAnySite, Response::Raise, kPermissionDenied},
    {Refusal::DeviceUnavailable, kAnySite, Response::Raise, kDeviceUnavailable},
    {Refusal::DeviceNotReady, kAnySite, Response::Raise, kDiskNotReady},
    {Refusal::StaleHandle, kAnySite, Response::Raise, kDiskNotReady},
    {Refusal::MediaError, kAnySite, Response::Raise, kDiskMediaError},
    {Refusal::WriteFault, kAnySite, Response::Raise, kDeviceFault},
    {Refusal::DeviceError, kAnySite, Response::Raise, kDeviceIoError},
    {Refusal::IoError, kCommitting, Response::Raise, kDeviceFault},
    {Refusal::IoError, kAnySite, Response::Raise, kDeviceIoError},
    {Refusal::DiskFull, kCommitting, Response::Raise, kDiskFull},
    {Refusal::FileTooLarge, kCommitting, Response::Raise, kDiskFull},
    // An offset the file cannot take; the read and the write of a record report it at the
    // positioning of their own.
    {Refusal::BadPosition, sites({Site::ReadRecord}), Response::Raise, kBadRecordNumber,
     Site::ReadPosition},
    {Refusal::BadPosition, sites({Site::WriteRecord}), Response::Raise, kBadRecordNumber,
     Site::WritePosition},
    {Refusal::BadPosition, sites({Site::FileLength, Site::PutBackRecord}), Response::Raise,
     kBadRecordNumber},
    {Refusal::OutOfMemory, kAnySite, Response::Raise, kOutOfMemory},
};

constexpr bool names(const RefusalRule& rule, Site site, Failure failure, Medium medium,
                     Moment moment) {
  if ((rule.sites & sites({site})) == 0)
    return false;
  if (!holds(rule.when, medium, moment))
    return false;
  if (rule.failure.finding != failure.finding)
    return false;
  if (failure.finding != Finding::Refused)
    return true;
  return rule.failure.refusal == failure.refusal || rule.failure.refusal == Refusal::None;
}

constexpr Verdict verdict_of(Site site, Failure failure, Medium medium,
                             Moment moment = Moment::Midway) {
  for (const RefusalRule& rule : kRefusalRules) {
    if (names(rule, site, failure, medium, moment))
      return {rule.response, rule.number, rule.reported_at == kCallSite ? site : rule.reported_at};
  }
  return {Response::Raise, kPathFileAccessError, site};
}

static_assert(verdict_of(Site::WriteRecord, Refusal::IoError, Medium::Writable).number ==
                  kDeviceFault &&
              verdict_of(Site::ReadRecord, Refusal::IoError, Medium::Writable).number ==
                  kDeviceIoError);
static_assert(verdict_of(Site::WriteRecord, Refusal::BadHandle, Medium::Writable).number ==
                  kPathFileAccessError &&
              verdict_of(Site::WriteRecord, Refusal::BadHandle, Medium::WriteProtected).number ==
                  kPermissionDenied);
static_assert(verdict_of(Site::WriteRecord, Refusal::AccessRefused, Medium::WriteProtected)
                  .number == kPermissionDenied);
static_assert(verdict_of(Site::ReserveRecords, Refusal::IoError, Medium::Writable).response ==
              Response::GoOn);
static_assert(verdict_of(Site::LockRecord, Refusal::StaleHandle, Medium::Writable).response ==
                  Response::RenewStaleHandle &&
              verdict_of(Site::ReadRecord, Refusal::StaleHandle, Medium::Writable).number ==
                  kDiskNotReady);
static_assert(
    verdict_of(Site::CloseAtEnd, Refusal::IoError, Medium::Writable).response == Response::Raise &&
    verdict_of(Site::CloseAtEnd, Refusal::IoError, Medium::Writable, Moment::Committed).response ==
        Response::GoOn);

struct SiteAction {
  Site site;
  std::string_view action;
};

// What the call at each site was doing, in the words of the diagnostic line; a node follows where
// known.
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
    {Site::PutBackRecord, "cannot put back"},
    {Site::CloseAtEnd, "cannot close"},
};

constexpr std::string_view action_at(Site site) {
  for (const SiteAction& entry : kSiteActions) {
    if (entry.site == site)
      return entry.action;
  }
  return "cannot change";
}

struct KindWords {
  FileKind kind;
  std::string_view words;
};

constexpr KindWords kKindWords[] = {
    {FileKind::Directory, "a directory"},    {FileKind::Fifo, "a FIFO"},
    {FileKind::Device, "a device"},          {FileKind::Socket, "a socket"},
    {FileKind::Other, "what is not a file"},
};

constexpr std::string_view words_for(FileKind kind) {
  for (const KindWords& entry : kKindWords) {
    if (entry.kind == kind)
      return entry.words;
  }
  return "what is not a file";
}

}  // namespace

Verdict verdict(Site site, Failure failure, Medium medium, Moment moment) {
  return verdict_of(site, failure, medium, moment);
}

FailureDetail failure_detail(std::string_view name, Site site, int node, int code) noexcept {
  if (node == 0)
    return FailureDetail({name, ": ", action_at(site)}, code);
  const runtime::DecimalText text(node);
  return FailureDetail({name, ": ", action_at(site), " node ", text.view()}, code);
}

FailureDetail not_a_file_detail(std::string_view name, FileKind kind) noexcept {
  return FailureDetail({name, ": ", action_at(Site::OpenNodeFile), " ", words_for(kind)}, 0);
}

FailureDetail no_room_to_copy_detail(std::string_view name, int node, std::int64_t needed,
                                     std::int64_t free) noexcept {
  const runtime::DecimalText text(node);
  // In KiB, what is needed rounded up and what is free rounded down, so that the one never
  // shows as much as the other while falling short of it.
  const runtime::DecimalText needed_kib((needed + 1023) / 1024);
  const runtime::DecimalText free_kib(free / 1024);
  return FailureDetail(
      {name, ": ", action_at(Site::ReserveRecords), " node ", text.view(), " (", needed_kib.view(),
       " KiB for a copy-on-write change, ", free_kib.view(), " KiB free)"},
      0);
}

namespace {

// Milliseconds as seconds with at most `decimals` digits after the point and no trailing zeros:
// 1000 as "1", 250 as "0.25", 14230 with one decimal as "14.2". Held in the object, as
// DecimalText is.
class SecondsText {
 public:
  SecondsText(std::int64_t milliseconds, int decimals) noexcept {
    std::int64_t per_second = 1;
    for (int digit = 0; digit < decimals; ++digit)
      per_second *= 10;
    const std::int64_t units = (milliseconds * per_second + 500) / 1000;
    const runtime::DecimalText whole(units / per_second);
    length_ = whole.view().copy(text_.data(), whole.view().size());
    std::array<char, 3> fraction{};
    std::int64_t rest = units % per_second;
    for (int digit = decimals - 1; digit >= 0; --digit) {
      fraction[static_cast<std::size_t>(digit)] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    std::size_t digits = static_cast<std::size_t>(decimals);
    while (digits > 0 && fraction[digits - 1] == '0')
      --digits;
    if (digits == 0)
      return;
    text_[length_++] = '.';
    for (std::size_t digit = 0; digit < digits; ++digit)
      text_[length_++] = fraction[digit];
  }
  std::string_view view() const noexcept { return {text_.data(), length_}; }

 private:
  std::array<char, 24> text_{};  // 20 digits, the point and 3 decimals
  std::size_t length_ = 0;
};

// The words that end every line of a wait given up: nothing is wrong with the run itself.
constexpr std::string_view kTryAgain = "; try again later";

}  // namespace

FailureDetail locked_detail(std::string_view name, int node, std::int64_t process,
                            std::int64_t patience) noexcept {
  const runtime::DecimalText text(node);
  const SecondsText waited(patience, 3);
  if (process <= 0)
    return FailureDetail(FailureDetail::SaysWhy{},
                         {name, ": node ", text.view(), " is held by another process (waited ",
                          waited.view(), " s)", kTryAgain});
  const runtime::DecimalText holder(process);
  return FailureDetail(FailureDetail::SaysWhy{},
                       {name, ": node ", text.view(), " is held by process ", holder.view(),
                        " (waited ", waited.view(), " s)", kTryAgain});
}

FailureDetail late_lock_detail(std::string_view name, int node, std::int64_t waited,
                               bool slow_call) noexcept {
  const runtime::DecimalText text(node);
  const SecondsText took(waited, 1);
  if (slow_call)
    return FailureDetail(FailureDetail::SaysWhy{},
                         {name, ": ", action_at(Site::LockRecord), " node ", text.view(),
                          ": the file system took ", took.view(), " s to answer", kTryAgain});
  return FailureDetail(
      FailureDetail::SaysWhy{},
      {name, ": ", action_at(Site::LockRecord), " node ", text.view(), ": refused for ",
       took.view(), " s with no process holding it (the file system answers late)", kTryAgain});
}

FailureDetail replaced_detail(std::string_view name, std::int64_t waited) noexcept {
  const SecondsText took(waited, 1);
  return FailureDetail(
      FailureDetail::SaysWhy{},
      {name, ": replaced by another process again and again (for ", took.view(), " s)", kTryAgain});
}

FailureDetail missing_file_detail(std::string_view name, bool named,
                                  std::string_view folder) noexcept {
  if (named)
    return FailureDetail(FailureDetail::SaysWhy{},
                         {name, ": not found (the node file that ZANTH_NODE_FILE names)"});
  if (folder.empty())
    return FailureDetail(
        FailureDetail::SaysWhy{},
        {name, ": not found in the current folder (set ZANTH_NODE_FILE to use another file)"});
  return FailureDetail(FailureDetail::SaysWhy{},
                       {name, ": not found in ", folder,
                        ", the current folder (set ZANTH_NODE_FILE to use another file)"});
}

FailureDetail dangling_link_detail(std::string_view name) noexcept {
  return FailureDetail(FailureDetail::SaysWhy{},
                       {name, ": ", action_at(Site::OpenNodeFile),
                        ": it is a symbolic link whose target is missing"});
}

void raise_before_the_file(int node) {
  const Verdict before = verdict(Site::ReadPosition, Finding::BeforeTheFile);
  const runtime::DecimalText text(node);
  runtime::raise(before.number, before.site, FailureDetail({"node ", text.view()}, 0));
}

}  // namespace zanth::nodefile
