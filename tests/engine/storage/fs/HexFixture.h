// Golden byte images for the container tests: "# size N" and rows of
// "offset: hex bytes" under tests/fixtures/compound; other bytes are zero.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> LoadHexFixture(const std::string& name) {
  std::ifstream in(std::string(QVL_FIXTURES_DIR) + "/compound/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# size ", 0) == 0) bytes.assign(std::stoul(line.substr(7)), 0);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string offset;
    row >> offset;
    size_t pos = std::stoul(offset.substr(0, offset.size() - 1), nullptr, 16);
    std::string hex;
    while (row >> hex) bytes.at(pos++) = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
  }
  return bytes;
}
