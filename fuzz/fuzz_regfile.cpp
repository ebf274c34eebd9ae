// fuzz/fuzz_regfile.cpp: a .reg file through the parser of "qxreg import".
// Checked: a refused file leaves no operations and names a line and a
// reason; a parsed file's values, written out again as an export and parsed
// back, come back as the same values (key, name, type and bytes).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "regfile/reg_file.h"

namespace {

struct Value {
  std::string key;
  std::string name;
  uint32_t type;
  std::vector<unsigned char> data;
  bool operator==(const Value& other) const {
    return key == other.key && name == other.name && type == other.type && data == other.data;
  }
};

std::vector<Value> ValuesOf(const std::vector<QxRegFileOp>& ops) {
  std::vector<Value> values;
  for (const QxRegFileOp& op : ops) {
    if (op.kind == QxRegFileOp::SET_VALUE) values.push_back({op.key, op.name, op.type, op.data});
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<QxRegFileOp> ops;
  QxRegFileError error{-1, ""};
  if (!QxParseRegFile(data, size, &ops, &error)) {
    QX_FUZZ_CHECK(ops.empty());
    QX_FUZZ_CHECK(error.line >= 0);
    QX_FUZZ_CHECK(!error.message.empty());
    return 0;
  }
  std::vector<Value> first = ValuesOf(ops);
  // One key block per value keeps the order of the file.
  std::vector<QxRegExportKey> keys;
  for (const Value& value : first) {
    QxRegExportKey key;
    key.path = value.key;
    key.values.push_back({value.name, value.type, value.data});
    keys.push_back(key);
  }
  std::vector<unsigned char> exported;
  QxFormatRegFile(keys, &exported);
  std::vector<QxRegFileOp> again;
  QxRegFileError againError{-1, ""};
  if (!QxParseRegFile(exported.data(), exported.size(), &again, &againError)) {
    fprintf(stderr, "export refused at line %d: %s\n", againError.line, againError.message.c_str());
    qxfuzz::FuzzFail("an exported file does not parse");
  }
  if (!(ValuesOf(again) == first)) qxfuzz::FuzzFail("an exported file parses to other values");
  return 0;
}
