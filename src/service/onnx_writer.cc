/*
 * Writes a linear model, Y = X * W + B, as an ONNX file, encoding the protobuf bytes directly.
 * Message appends fields in call order, and the helpers build the nested parts that LinearOnnx
 * assembles. The field numbers are those of the ONNX schema, so changing one changes what a reader
 * sees.
 */
#include "service/onnx_writer.h"

#include <cstdint>
#include <cstring>

namespace service {
namespace {

// Protobuf's wire format: a field is its number and wire type, then a varint, eight
// bytes, or a length and bytes.
class Message {
 public:
  Message& Varint(int field, uint64_t v) {
    Key(field, 0);
    PutVarint(v);
    return *this;
  }
  Message& Bytes(int field, const std::string& bytes) {
    Key(field, 2);
    PutVarint(bytes.size());
    out_ += bytes;
    return *this;
  }
  // Copies the bytes `m` holds now, so an inner message must be complete before it is added.
  Message& Sub(int field, const Message& m) { return Bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // Field 2 with wire type 2 gives 2 << 3 | 2 = 18, the single byte 0x12.
  void Key(int field, int wire) { PutVarint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
  void PutVarint(uint64_t v) {
    // Seven bits per byte, lowest first, the top bit meaning more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

constexpr int kDouble = 11;  // TensorProto.DataType

std::string LittleEndian(const void* p, size_t n) {
  // x86-64 and every target KOVA builds for store little-endian already.
  return std::string(static_cast<const char*>(p), n);
}

// `values` must hold as many numbers as the product of `dims`; nothing here checks it.
Message Tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<double>& values) {
  Message t;
  for (int64_t d : dims) t.Varint(1, static_cast<uint64_t>(d));
  t.Varint(2, kDouble);
  t.Bytes(8, name);
  t.Bytes(9, LittleEndian(values.data(), values.size() * sizeof(double)));
  return t;
}

Message Node(const std::string& op, const std::vector<std::string>& in, const std::string& out) {
  Message n;
  for (const auto& i : in) n.Bytes(1, i);
  n.Bytes(2, out);
  // The output's name serves as the node's name too.
  n.Bytes(3, out);
  n.Bytes(4, op);
  return n;
}

// A double tensor of rows x `columns` (the rows' count left open).
Message ValueInfo(const std::string& name, int64_t columns) {
  Message rows, cols, shape, tensor, type, info;
  rows.Bytes(2, "rows");
  cols.Varint(1, static_cast<uint64_t>(columns));
  shape.Sub(1, rows).Sub(1, cols);
  tensor.Varint(1, kDouble).Sub(2, shape);
  type.Sub(1, tensor);
  info.Bytes(1, name).Sub(2, type);
  return info;
}

}  // namespace

std::string LinearOnnx(const LinearGraph& g) {
  const int64_t k = static_cast<int64_t>(g.weights.size());
  Message graph;
  graph.Sub(1, Node("MatMul", {"X", "W"}, "product"));
  graph.Sub(1, Node("Add", {"product", "B"}, "Y"));
  graph.Bytes(2, "kova");
  // Rows x k times k x 1 gives rows x 1, and the single B is broadcast over all rows.
  graph.Sub(5, Tensor("W", {k, 1}, g.weights));
  graph.Sub(5, Tensor("B", {1}, {g.intercept}));
  graph.Sub(11, ValueInfo("X", k));
  graph.Sub(12, ValueInfo("Y", 1));

  std::string names;
  // The names must follow the order of the weights, as X's columns are matched by position.
  for (size_t i = 0; i < g.inputs.size(); ++i) names += (i ? "," : "") + g.inputs[i];
  Message opset, meta, model;
  opset.Bytes(1, "").Varint(2, 13);
  meta.Bytes(1, "inputs").Bytes(2, names);
  model.Varint(1, 8);  // IR version 8 (ONNX 1.10 and later)
  model.Bytes(2, "kova");
  model.Bytes(6, g.doc);
  model.Sub(7, graph);
  model.Sub(8, opset);
  model.Sub(14, meta);
  return model.str();
}

}  // namespace service
