// Small helpers of the external-table tests: a private folder that goes away
// with the test, whole files as bytes, and every row of an opened table.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/client/external/ExternalTable.h"
#include "platform/os/TempDir.h"
#include "platform/rtl/String.h"

namespace qvl_test {

class TTempFolder {
 public:
  TTempFolder() : FPath(platform::os::CreateUniqueTempDir(u"external")) {}
  ~TTempFolder() { platform::os::DeleteTree(FPath); }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  platform::rtl::String Path(const char* name) const {
    return FPath + platform::rtl::Utf8ToString(name);
  }

 private:
  platform::rtl::String FPath;
};

inline std::string ReadBytes(const platform::rtl::String& path) {
  std::ifstream in(platform::rtl::StringToUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const platform::rtl::String& path, const std::string& bytes) {
  std::ofstream out(platform::rtl::StringToUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using TRows = std::vector<std::vector<platform::rtl::String>>;

// Every row of an opened table as texts, its column names into names when
// given; closes the table.
inline TRows ReadOpenedTable(engine::TExternalTable& t,
                             std::vector<platform::rtl::String>* names = nullptr) {
  if (names) {
    names->clear();
    for (int32_t i = 0; i < t.GetColumnCount(); ++i) names->push_back(t.GetColumnName(i));
  }
  TRows rows;
  for (t.First(); !t.Eof(); t.Next()) {
    std::vector<platform::rtl::String> row;
    for (int32_t i = 0; i < t.GetColumnCount(); ++i) row.push_back(t.GetFieldString(i));
    rows.push_back(row);
  }
  t.Close();
  return rows;
}

}  // namespace qvl_test
