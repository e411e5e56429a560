// A temporary standalone installation for the tests of Apply and Rollback: real ELF programs as
// the installed and the offered executables, release archives made at test time, the folder's
// state (names, bytes, modes) to compare before and after.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/generated_content.h"
#include "support/tree_paths.h"
#include "updater/internal/updater_testing.h"

namespace dovrik::updater::testing {

// Programs of this machine: small, real and of the build's processor.
inline const std::string kOldMain = "/usr/bin/true";
inline const std::string kOldHost = "/usr/bin/yes";
inline const std::string kNewMain = "/usr/bin/false";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view bytes, mode_t mode = 0755) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

// A new main executable: the bytes of kNewMain with a tail, so that each version differs.
inline std::string NewProgram(std::string_view tag) {
  return ReadFile(kNewMain) + std::string(tag);
}

// Writes the archive layout describes (testdata/make_archive.py) to out.
inline void MakeArchive(const nlohmann::json& layout, const std::string& out) {
  const std::string layout_file = out + ".json";
  std::ofstream(layout_file) << layout.dump();
  const std::string cmd = "/usr/bin/python3 " +
                          testsupport::SourcePath("src/updater/testdata/make_archive.py") + " " +
                          layout_file + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// What a folder holds: name -> mode and bytes (folders as "dir").
using FolderState = std::map<std::string, std::pair<unsigned, std::string>>;
inline FolderState StateOf(const std::string& dir) {
  FolderState out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename().string()] = {
        static_cast<unsigned>(st.st_mode & 07777),
        S_ISDIR(st.st_mode) ? std::string("dir") : ReadFile(e.path().string())};
  }
  return out;
}

class InstallHome : public UpdaterHome {
 public:
  explicit InstallHome(std::string main_name = "dovrik") : main_name_(std::move(main_name)) {
    std::filesystem::remove(UpdaterHome::Executable());
    WriteFile(Main(), ReadFile(kOldMain));
  }

  std::string Main() const { return InstallDir() + "/" + main_name_; }
  std::string Host() const { return InstallDir() + "/dovrik-native-host"; }

  // Serves bytes as the asset at path and a signed feed of version offering it.
  void Offer(std::string_view version, const std::string& bytes, std::string_view kind,
             const std::string& path = "/asset") {
    const std::string file = tmp.Path("served" + std::to_string(++served_));
    WriteFile(file, bytes, 0644);
    ASSERT_TRUE(server->SetRoute({{"path", path}, {"file", file}}));
    Serve(Feed(version, AssetJSON(server->Url(path), kind, testsupport::SHA256Hex(bytes),
                                  static_cast<int64_t>(bytes.size()))));
  }
  // An archive of the given entries ({"name", "data"} objects) offered as version.
  void OfferArchive(std::string_view version, const std::vector<nlohmann::json>& entries) {
    const std::string file = tmp.Path("archive" + std::to_string(++served_) + ".tar.gz");
    MakeArchive(nlohmann::json{{"format", "tar.gz"}, {"entries", nlohmann::json(entries)}}, file);
    Offer(version, ReadFile(file), "archive");
  }

  Options InstallOptions() {
    Options o = MakeOptions();
    o.executable = [exe = Main()]() -> core::Result<std::string> { return exe; };
    return o;
  }

  // No staging folder is left beside the program.
  bool NoStaging() const {
    for (const auto& e : std::filesystem::directory_iterator(InstallDir())) {
      if (e.path().filename().string().starts_with(".dovrik-update-")) return false;
    }
    return true;
  }

 private:
  std::string main_name_;
  int served_ = 0;
};

inline nlohmann::json Entry(const std::string& name, const std::string& bytes) {
  std::string latin1;
  // The archive maker reads data as Latin-1: one character per byte.
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      latin1.push_back(static_cast<char>(c));
    } else {
      latin1.push_back(static_cast<char>(0xC0 | (c >> 6)));
      latin1.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return {{"name", name}, {"data", latin1}};
}

}  // namespace dovrik::updater::testing
