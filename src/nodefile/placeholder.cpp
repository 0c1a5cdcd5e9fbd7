// Placeholder until the node file lands: the plain path only, no fallbacks or mends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nodefile/nodefile.h"

namespace zanth::nodefile {

std::uint8_t toggle_record(Record& record) {
  std::uint8_t flag = record[0] == 0x00 ? 0x01 : 0x00;
  record[225] = flag;
  record[0] = flag;
  record[116] = record[153] = record[190] = 0;
  for (std::size_t offset : {221, 222, 223, 224, 226, 263, 264, 265, 266})
    record[offset] = 0;
  for (std::size_t offset : {267, 268, 269, 270})
    record[offset] = 0xFF;
  return flag;
}

std::string_view status_text(std::uint8_t flag) {
  return flag == 0x01 ? "Availible" : "UnAvalible";
}

NodeFile::NodeFile() = default;
NodeFile::~NodeFile() {
  if (descriptor_ >= 0)
    ::close(descriptor_);
}

void NodeFile::open() {
  descriptor_ = ::open("nodes.dat", O_RDWR | O_CREAT, 0666);
  if (descriptor_ < 0)
    runtime::raise(75, runtime::Site::OpenNodeFile);
}

std::int16_t NodeFile::record_count() {
  struct stat status {};
  ::fstat(descriptor_, &status);
  long long count = (status.st_size + 158) / 317;
  if (count > 32767)
    runtime::raise(6, runtime::Site::RecordCount);
  return static_cast<std::int16_t>(count);
}

std::uint8_t NodeFile::toggle_node(std::int16_t node_number) {
  if (node_number < 1)
    runtime::raise(63, runtime::Site::ReadPosition);
  Record record{};
  off_t offset = (off_t{node_number} - 1) * 317;
  if (::pread(descriptor_, record.data(), record.size(), offset) < 0)
    runtime::raise(75, runtime::Site::ReadRecord);
  std::uint8_t flag = toggle_record(record);
  if (::pwrite(descriptor_, record.data(), record.size(), offset) != 317)
    runtime::raise(61, runtime::Site::WriteRecord);
  close(runtime::Site::CloseAfterToggle);
  return flag;
}

void NodeFile::close(runtime::Site site) {
  if (descriptor_ < 0)
    return;
  int descriptor = descriptor_;
  descriptor_ = -1;
  if (::close(descriptor) != 0)
    runtime::raise(75, site);
}

bool NodeFile::is_open() const {
  return descriptor_ >= 0;
}

}  // namespace zanth::nodefile
