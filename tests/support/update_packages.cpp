/*
 * Makes update packages for tests by running the real minisign program and by writing ZIP files
 * with libzip in the temporary folder. Keys and signatures come back as base64 of the files
 * minisign wrote, and ZIPs as bytes in memory. A ZIP can then be altered in place so that an entry
 * declares a size its data does not have. Each helper throws when its tool or library fails, so a
 * test never goes on with half a package.
 */
#include "support/update_packages.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/child_process.hpp"
#include "update/package_signature.hpp"

namespace trovalex::testing {

int run_program(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  auto child = ChildProcess::spawn(options);
  // A program that cannot be started gives -1, so callers that compare with 0 see it as a failure.
  if (!child) return -1;
  return child->wait();
}

MinisignKey make_minisign_key(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  MinisignKey key{folder / (name + ".pub"), folder / (name + ".key"), {}};
  // -W leaves the key without a password, so signing never prompts, and -f lets a repeated name
  // replace its earlier pair.
  if (run_program({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s",
                   key.secret_file.string()}) != 0)
    throw std::runtime_error("minisign -G failed");
  key.pubkey_setting = encode_base64(read_file(key.public_file));
  return key;
}

std::string minisign_signature(const MinisignKey& key, const std::filesystem::path& file,
                               const std::string& trusted_comment, bool legacy) {
  const std::filesystem::path signature = file.string() + ".minisig";
  // An old signature must not be what is read back below.
  std::filesystem::remove(signature);
  std::vector<std::string> argv{"minisign", "-S",           "-s", key.secret_file.string(),
                                "-m",       file.string(),  "-x", signature.string(),
                                "-t",       trusted_comment};
  if (legacy) argv.emplace_back("-l");
  if (run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  return encode_base64(read_file(signature));
}

std::string make_zip(const std::vector<ZipEntry>& entries) {
  static int count = 0;
  // The process number and the counter keep apart test programs running at once and successive
  // calls in one of them.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() /
      ("trovalex-zip-" + std::to_string(::getpid()) + "-" + std::to_string(++count) + ".zip");
  std::filesystem::remove(path);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    zip_int64_t index = -1;
    if (S_ISDIR(entry.mode)) {
      index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip does not copy this buffer and reads it in zip_close, so `entries` must stay alive
      // until then.
      zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
      index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (index < 0) throw std::runtime_error(std::string("zip entry refused: ") + zip_strerror(zip));
    // Unix tools read the mode from the upper 16 bits: 0100644 is 0x81A4, stored as 0x81A40000.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(entry.mode) << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  std::string bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

namespace {

std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  // The highest byte goes in first: bytes 34 12 with width 2 give 0x12, then 0x1234. A position
  // outside the string throws.
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return value;
}

void write_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string declare_size(std::string zip, const std::string& name, std::uint32_t declared) {
  // The end record sits last in the file, hence the search from the back. It holds the entry count
  // at +10 and the central directory's offset at +16.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end of central directory");
  const std::size_t entries = read_le(zip, end + 10, 2);
  std::size_t at = read_le(zip, end + 16, 4);
  for (std::size_t i = 0; i < entries; ++i) {
    if (read_le(zip, at, 4) != 0x02014b50) throw std::runtime_error("bad central directory");
    const std::size_t name_length = read_le(zip, at + 28, 2);
    // A central header is 46 fixed bytes followed by the name, the extra field and the comment,
    // each with its own length.
    const std::size_t next = at + 46 + name_length + read_le(zip, at + 30, 2) + read_le(zip, at + 32, 2);
    if (zip.compare(at + 46, name_length, name) == 0) {
      write_le32(zip, at + 24, declared);
      // The central header also points to the entry's local header, which repeats the uncompressed
      // size at +22.
      const std::size_t local = read_le(zip, at + 42, 4);
      write_le32(zip, local + 22, declared);
      return zip;
    }
    at = next;
  }
  throw std::runtime_error("no entry " + name);
}

}  // namespace trovalex::testing
