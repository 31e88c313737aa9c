// Reading fixture files in tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"

namespace quorvane::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string vector_path(const std::string& relative) { return std::string(VESK_VECTORS_DIR) + "/" + relative; }

// A JSON vector file from tests/vectors, read with the vesk's own reader.
inline json::Value read_vectors(const std::string& relative) {
  auto v = json::read(read_file(vector_path(relative)));
  return v ? *v : json::Value();
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace quorvane::testing
